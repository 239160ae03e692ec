// The table value (table.h) as nft's text: the rules file `nft -f` loads,
// and the one comparable form of a table definition, which a file of
// ours and `nft list table` output both reduce to.
#pragma once

#include <string>
#include <string_view>

#include "killswitch/table.h"

namespace quellor::killswitch {

// The whole rules file: the table created if missing, deleted and defined
// anew, so that `nft -f` swaps it in one transaction.
std::string NftText(const Table& table);

// The table's definition in `text` (a rules file or `nft list table`
// output) in one comparable form: from "table inet quellor {" on, comments
// left out and every run of white space one blank. Empty when `text`
// defines no such table.
std::string Normalised(std::string_view text);

}  // namespace quellor::killswitch
