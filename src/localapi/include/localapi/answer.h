// The codes of the answers the client must tell apart: the status object
// of such an answer carries one in its "code" member beside its "status"
// text, and the client decides by the code alone; the texts stay free to
// read as they do.
//   {"code":"server_lookup_failed","error":"Server not found in cached settings: x",
//    "status":"Error looking up server"}
#pragma once

namespace quellor::localapi {

// The member that holds the code.
inline constexpr const char* kCodeMember = "code";

// 500 "Error looking up server": the server named, or the one selected, is
// not among the account's locations.
inline constexpr const char* kCodeServerLookupFailed = "server_lookup_failed";
// 200 "Not connected": a disconnect found nothing up.
inline constexpr const char* kCodeNotConnected = "not_connected";

}  // namespace quellor::localapi
