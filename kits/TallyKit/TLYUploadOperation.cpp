/*
 * Turns one package file on disk into a POST and passes it to the shared uploader. request() sets
 * the multipart content type from the boundary, a Content-Length taken from the file's size at
 * build time, the client headers, and a packaged-at timestamp. main() builds and sends it only if
 * the operation is not cancelled and has an uploader.
 */
#include "kits/TallyKit/TLYUploadOperation.h"

#include <cmath>

#include "kits/TallyKit/TLYFileUtils.h"
#include "kits/TallyKit/TLYLogger.h"
#include "kits/platform/network/TRSMultipartMimeStreamEncoder.h"
#include "kits/platform/network/TRSNetworkOperation.h"
#include "os/base/Format.h"

std::string TLYUploadOperation::currentTimestampString()
{
    // The value is floored before the cast, so 12.7 seconds becomes "12"; a fraction never rounds
    // up.
    return std::to_string(static_cast<long long>(std::floor(os::Date::now().timeIntervalSince1970())));
}

os::URLRequest TLYUploadOperation::request() const
{
    os::URLRequest request(tallyURL_);
    request.setHTTPMethod("POST");
    request.setValue(TRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(multipartMimeBoundary_),
                     "Content-Type");
    // The file size is read while the request is built, so the package must be fully written by
    // then.
    request.setValue(std::to_string(TLYFileUtils::fileSizeAtURL(multipartURL_)), "Content-Length");
    request.setValue(kUserAgent, "User-Agent");
    // The same developer token as every kit request carries.
    request.setValue(TRSNetworkOperation::kDeveloperToken, "X-BLACKBOX-DEVELOPER-TOKEN");
    request.setValue(kClientType, "X-BLACKBOX-API-CLIENT-TYPE");
    request.setValue(kClientVersion, "X-BLACKBOX-API-CLIENT-VERSION");
    request.setValue(kClientDisplayVersion, "X-BLACKBOX-API-CLIENT-DISPLAY-VERSION");
    request.setValue(kClientBuildVersion, "X-BLACKBOX-API-CLIENT-BUILD-VERSION");
    // With no key, the header is still sent, with an empty value.
    request.setValue(apiKey_.value_or(""), "X-BLACKBOX-API-KEY");
    request.setValue(currentTimestampString(), "X-Blackbox-Api-Client-Packaged-Timestamp");
    return request;
}

void TLYUploadOperation::main()
{
    if (isCancelled() || !uploader_)
        return;
    // The file's stem becomes the upload's name, which the uploader uses as its in-flight key; for
    // example, "dir/pkg.mime" gives "pkg".
    const std::string name = multipartURL_.stem().string();
    TLYLogger::sharedLogger().log(os::format("Transmitting packaged events for '%@'.", name));
    uploader_->startUploadRequest(request(), multipartURL_, name);
}
