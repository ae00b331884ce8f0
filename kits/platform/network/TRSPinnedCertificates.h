#pragma once

#include <vector>

#include "os/base/ServerTrust.h"

// The root certificates the kits pin their servers to, built once. Of the
// eight public roots the kits' servers have chained to, the two that current
// root bundles still carry are here: Entrust Root Certification Authority and
// DigiCert High Assurance EV Root CA. AddTrust External CA Root and the five
// VeriSign roots (Class 3 G5; Class 1 to 4 G3) have expired or been withdrawn
// and are in no package this project installs. Entrust's ended on
// 2026-11-27: DigiCert's (until 2031-11-10) is the one that can anchor a chain.
const std::vector<os::Certificate>& TRSPinnedCertificates();
