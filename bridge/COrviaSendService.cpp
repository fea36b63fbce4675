#include "bridge/COrviaSendService.h"

#include <new>

#include "identity/COrviaDataManager.h"

COrviaSendService::COrviaSendService() { COrviaDataManager::GetInstance(); }

COrviaSendService::~COrviaSendService() {
  if (session_) session_->reset();
}

CSignInSessionPtr* COrviaSendService::GetSession() {
  if (!session_) session_.reset(new (std::nothrow) CSignInSessionPtr());
  return session_.get();
}
