// Who may use the local API: root and the members of this system group,
// which the package creates. The service refuses anyone else with 403
// {"status":"Permission denied"} on every route; the client tells its user
// how to join.
#pragma once

namespace quellor::localapi {

inline constexpr char kAccessGroup[] = "quellor";

}  // namespace quellor::localapi
