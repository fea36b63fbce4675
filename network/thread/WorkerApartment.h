// Keeps a worker thread in the COM multithreaded apartment for as long as the
// object lives.
#ifndef NIMBREL_NETWORK_THREAD_WORKERAPARTMENT_H_
#define NIMBREL_NETWORK_THREAD_WORKERAPARTMENT_H_

namespace nuvra::thread {

class WorkerApartment {
 public:
  WorkerApartment();
  // Leaves the apartment only when joining it succeeded, as COM requires.
  ~WorkerApartment();

  WorkerApartment(const WorkerApartment&) = delete;
  WorkerApartment& operator=(const WorkerApartment&) = delete;

 private:
  bool joined_;
};

}  // namespace nuvra::thread

#endif  // NIMBREL_NETWORK_THREAD_WORKERAPARTMENT_H_
