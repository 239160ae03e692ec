// The account API exchange over HTTPS with libcurl, in the calling process:
// proxies come from the usual environment variables, certificates are
// checked against the system's trusted authorities (or the endpoint's CA
// file), redirects are followed (to HTTPS only), and connecting and the
// whole exchange have time limits. The helper program runs it for the
// service; tests also run it in process (accountapi/inprocess.h).
#pragma once

#include <string>

#include "accountapi/exchange.h"

namespace quellor::accountapi {

// One GET of endpoint.url with `headers` (checked by CheckHeaders). The
// error of a failed exchange reads "Get \"URL\": why", on one line.
Result<Answer> HttpsGet(const Endpoint& endpoint, const Headers& headers);

}  // namespace quellor::accountapi
