#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "os/base/Error.h"
#include "os/base/OperationQueue.h"

class BBXFileManager;
class BBXNetworkClient;

class BBXNetworkClientDelegate {
public:
    virtual ~BBXNetworkClientDelegate() = default;
    virtual bool networkClientCanUseBackgroundSessions(BBXNetworkClient& client) = 0;
    virtual void networkClientDidFinishUploadWithPath(BBXNetworkClient& client, const std::string& path,
                                                      const std::optional<os::Error>& error) = 0;
};

// Uploads report packages. The upload itself comes with packaging; until
// then there is no background session to reconnect to, so the reconnect
// runs its block at once.
class BBXNetworkClient {
public:
    BBXNetworkClient(std::shared_ptr<os::OperationQueue> queue, BBXFileManager* fileManager,
                     BBXNetworkClientDelegate* delegate);

    void attemptToReconnectBackgroundSessionWithCompletionBlock(const std::function<void()>& completion);
    // No background session here.
    bool supportsBackgroundRequests() const { return false; }

    BBXFileManager* fileManager() const { return fileManager_; }
    BBXNetworkClientDelegate* delegate() const { return delegate_; }

private:
    std::shared_ptr<os::OperationQueue> operationQueue_;
    BBXFileManager* fileManager_;
    BBXNetworkClientDelegate* delegate_;
};
