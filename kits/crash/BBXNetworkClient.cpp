#include "kits/crash/BBXNetworkClient.h"

BBXNetworkClient::BBXNetworkClient(std::shared_ptr<os::OperationQueue> queue, BBXFileManager* fileManager,
                                   BBXNetworkClientDelegate* delegate)
    : operationQueue_(std::move(queue)), fileManager_(fileManager), delegate_(delegate)
{
}

void BBXNetworkClient::attemptToReconnectBackgroundSessionWithCompletionBlock(const std::function<void()>& completion)
{
    if (completion)
        completion();
}
