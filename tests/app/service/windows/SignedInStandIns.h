#pragma once

#include "app/preferences/Preferences.h"
#include "app/service/VLAPI.h"
#include "app/shell/AppDelegate.h"
#include "tests/support/standin/StandInCognito.h"
#include "tests/support/standin/StandInS3.h"
#include "tests/support/standin/StandInService.h"

// The stand-in service, Cognito and S3 answering as a working service does,
// with the service client and the S3 uploads pointed at them and a user
// signed in (so tasks and uploads go to "create_task" and "upload").
struct SignedInStandIns {
    static constexpr const char* kToken = "token-1";

    SignedInStandIns()
    {
        VLAPI::setServiceHost(service.host());
        VLAPI::sharedAPI().setAPIKey(kToken);
        Preferences::setToken(kToken);
        DeploymentConfiguration configuration;
        configuration.serviceHost = service.host();
        configuration.s3Endpoint = s3.url();
        configuration.s3Bucket = "vrln/uploads";
        configuration.cognitoEndpoint = cognito.url();
        configuration.cognitoIdentityPoolId = kestrin::standin::StandInCognito::kIdentityPoolId;
        AppDelegate::setUpCloudCredentials(configuration);
        service.scriptTypicalReplies();
    }

    kestrin::standin::StandInService service;
    kestrin::standin::StandInCognito cognito;
    kestrin::standin::StandInS3 s3;
};
