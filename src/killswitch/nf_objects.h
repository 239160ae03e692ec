// The table value (table.h) as nf_tables objects of libnftnl: the sets with
// their elements, the base chains, and each rule as the expressions the
// kernel runs. Values are placed as the kernel compares them (addresses
// and ports in network order, user ids and interface names as the meta
// keys hold them); a match of several values becomes one rule per value,
// in order, which decides every packet as the one rule would.
//
// Also the comparable form of objects, made alike from what is sent and
// from what the kernel dumps, so that what is loaded is checked as data.
#pragma once

#include <libnftnl/chain.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "killswitch/table.h"

namespace quellor::killswitch::nf {

struct TableDeleter {
  void operator()(nftnl_table* t) const { nftnl_table_free(t); }
};
struct ChainDeleter {
  void operator()(nftnl_chain* c) const { nftnl_chain_free(c); }
};
struct RuleDeleter {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};
struct SetDeleter {
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
};
using TablePtr = std::unique_ptr<nftnl_table, TableDeleter>;
using ChainPtr = std::unique_ptr<nftnl_chain, ChainDeleter>;
using RulePtr = std::unique_ptr<nftnl_rule, RuleDeleter>;
using SetPtr = std::unique_ptr<nftnl_set, SetDeleter>;

// The kernel's table flags; persist is newer than the headers of some
// systems.
inline constexpr std::uint32_t kOwnerFlag = 0x2;
inline constexpr std::uint32_t kPersistFlag = 0x4;

// Everything of one table, ready to be put in a batch after its table.
struct Objects {
  std::vector<SetPtr> sets;  // each with its elements
  std::vector<ChainPtr> chains;
  std::vector<RulePtr> rules;  // in chain order, each naming its chain
};

// The table object of `name` in the inet family with `flags`.
TablePtr MakeTable(const std::string& name, std::uint32_t flags);

// `table` as the objects of the table `name`. An error when a value does
// not fit its field (a name the kernel cannot hold, an address of the
// other family, a port out of range, an unknown word).
Result<Objects> Translate(const Table& table, const std::string& name);

// A copy of what defines a set (with its elements) or a chain the kernel
// listed, in the table `table` (a set with the new `id` of its batch): what it adds when it lists them (handles,
// counters, use counts) is left behind, so that the copy can be sent.
SetPtr FreshSet(nftnl_set* listed, const std::string& table, std::uint32_t id);
ChainPtr FreshChain(nftnl_chain* listed, const std::string& table);

// The comparable form: a chain's hook, priority and policy; a rule's
// chain and expressions; a set's key and elements. Handles and positions,
// which only the kernel assigns, are left out.
std::string ChainKey(nftnl_chain* chain);
std::string RuleKey(nftnl_rule* rule);
std::string SetKey(nftnl_set* set);

// The keys of a whole table, sorted per kind and joined, in one string:
// equal for two tables exactly when they hold the same.
std::string TableKey(const std::vector<std::string>& sets, const std::vector<std::string>& chains,
                     const std::vector<std::string>& rules);
std::string TableKey(const Objects& objects);

}  // namespace quellor::killswitch::nf
