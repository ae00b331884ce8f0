#pragma once

#include "kits/crash/urlsession/BBXURLSessionDataTask.h"

// A data task whose request body streams from a file.
class BBXURLSessionUploadTask : public BBXURLSessionDataTask {
public:
    static std::shared_ptr<BBXURLSessionUploadTask> task() { return std::make_shared<BBXURLSessionUploadTask>(); }
};
