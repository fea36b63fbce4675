// The synchronizer's block uploads. A job resource whose last operation is
// a "BlockUploadJob" starts when "SetState" sets it to "operate": on a thread
// of its own the stand-in reads the file the operation names (its handle and
// name arrive encoded once more than the command text's values), streams it
// into the storage service with the operation's access token (a new asset,
// or the one "req_assetId" names), deletes the file when the operation asks
// and the upload succeeded, and records the outcome that
// "GetSynchronizerOpResponse" answers: STATUS=OK with RESP {"asset_id": id}
// and HTTP_CODE, or STATUS=FAILED. Notifications on the way: 2 with the
// progress, then 0 with the JSON answer, or the failure type (1, or 3 as
// scripted). The fault script's "block_upload" object changes each step.
//
// The storage service's upload address comes as the library finds it: the
// user's "Pellwick" "tMasterURL" (the same registry, same user), then the
// discovery answer's "upload", asked with the job's token and kept in the
// cache that "ClearCacheForZDAPI" empties.
//
// The access token is held in memory only while its job runs; the journal
// records the steps (ids, sizes, statuses, asset ids), never a token.
#ifndef NIMBREL_STANDINS_SYNCHRONIZER_BLOCKUPLOADS_H_
#define NIMBREL_STANDINS_SYNCHRONIZER_BLOCKUPLOADS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "standins/synchronizer/CommandTable.h"
#include "standins/synchronizer/ControlScript.h"
#include "standins/synchronizer/Journal.h"
#include "standins/synchronizer/Notifier.h"
#include "standins/synchronizer/ServicesClient.h"
#include "standins/synchronizer/SyncState.h"

namespace nimbrel::sync {

class BlockUploads {
 public:
  BlockUploads(SyncState& state, Notifier& notifier, Journal& journal, ControlScript& control);
  // Stop.
  ~BlockUploads();
  BlockUploads(const BlockUploads&) = delete;
  BlockUploads& operator=(const BlockUploads&) = delete;

  // Makes "SetState" start the job it sets to "operate". Before the server
  // starts serving.
  void Install(CommandTable& table);
  // Ends the transfers under way, waits for every job's thread, and starts
  // no more.
  void Stop();

 private:
  struct Job {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  struct Outcome {
    bool ok = false;
    long status = 0;
    std::string asset_id;
    std::string reason;
  };

  // The job of resource `id`, when its last operation is a block upload not
  // yet started.
  void Start(uint32_t id);
  void Run(uint32_t id, const Params& operation);
  Outcome Upload(uint32_t id, const Params& operation, const BlockUploadScript& script);
  // The upload address, from the cache or discovered with `token`.
  bool UploadBase(const std::string& token, std::string* base, std::string* reason);
  void Record(uint32_t id, const Outcome& outcome);
  // Waits; false once stopping.
  bool Sleep(int milliseconds);

  SyncState& state_;
  Notifier& notifier_;
  Journal& journal_;
  ControlScript& control_;
  ServicesClient client_;

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::set<std::pair<uint32_t, size_t>> started_;  // resource id, operations: runs or ran
  std::vector<std::unique_ptr<Job>> jobs_;
};

}  // namespace nimbrel::sync

#endif  // NIMBREL_STANDINS_SYNCHRONIZER_BLOCKUPLOADS_H_
