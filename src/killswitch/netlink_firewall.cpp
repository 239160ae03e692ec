#include "killswitch/netlink_firewall.h"
#include "killswitch/ruleset.h"

// Before the kernel's headers, which define some of the same.
#include <arpa/inet.h>

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>

#include "killswitch/nft_text.h"
#include "killswitch/savedrules.h"
#include "nf_objects.h"

namespace quellor::killswitch {
namespace {

using Clock = std::chrono::steady_clock;

// Longer than the kernel ever takes for a table of ours.
constexpr auto kAnswerLimit = std::chrono::seconds(2);
constexpr auto kNftLimit = std::chrono::seconds(5);
const std::string kMain = kTableName;
const std::string kBackstop = NetlinkFirewall::kBackstopName;

// Messages of one batch, built in one buffer that grows as needed.
class Batch {
 public:
  explicit Batch(std::uint32_t& sequence) : sequence_(sequence) {
    begin(NFNL_MSG_BATCH_BEGIN);
  }

  // A message of `type` whose payload `build` writes.
  void Add(std::uint16_t type, std::uint16_t flags, const std::function<void(nlmsghdr*)>& build,
           std::size_t room = 8192) {
    reserve(room);
    nlmsghdr* header = nftnl_nlmsg_build_hdr(buffer_.data() + used_, type, NFPROTO_INET,
                                             static_cast<std::uint16_t>(flags | NLM_F_ACK), ++sequence_);
    build(header);
    used_ += NLMSG_ALIGN(header->nlmsg_len);
    last_ = sequence_;
  }

  void Finish() { begin(NFNL_MSG_BATCH_END); }

  const char* Data() const { return buffer_.data(); }
  std::size_t Size() const { return used_; }
  std::uint32_t LastSequence() const { return last_; }
  bool Empty() const { return last_ == 0; }

 private:
  void reserve(std::size_t room) {
    if (buffer_.size() < used_ + room) buffer_.resize(used_ + room + 4096);
  }
  void begin(std::uint16_t type) {
    reserve(64);
    nlmsghdr* header = reinterpret_cast<nlmsghdr*>(buffer_.data() + used_);
    *header = {};
    header->nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST;
    header->nlmsg_seq = ++sequence_;
    auto* gen = static_cast<nfgenmsg*>(NLMSG_DATA(header));
    *gen = {};
    gen->nfgen_family = AF_UNSPEC;
    gen->version = NFNETLINK_V0;
    gen->res_id = htons(NFNL_SUBSYS_NFTABLES);
    used_ += NLMSG_ALIGN(header->nlmsg_len);
  }

  std::uint32_t& sequence_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint32_t last_ = 0;
};

// Waits up to the deadline for the socket to be readable.
bool readable(mnl_socket* socket, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{mnl_socket_get_fd(socket), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, static_cast<int>(left))) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// Reads answers until the one to `last`; the first error any message got
// is the batch's (the kernel applied none of it then).
Error awaitAnswers(mnl_socket* socket, std::uint32_t last, const char* what) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  const auto deadline = Clock::now() + kAnswerLimit;
  int failed = 0;
  while (true) {
    if (!readable(socket, deadline)) return Error::NoAnswer(std::string(what) + ": the kernel did not answer");
    const ssize_t got = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (got < 0) return ErrnoError(what, errno);
    bool done = false;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(h, left); h = mnl_nlmsg_next(h, &left)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
        if (e->error != 0 && failed == 0) failed = -e->error;
      }
      if (h->nlmsg_seq == last) done = true;
    }
    if (done) break;
  }
  if (failed != 0) return ErrnoError(what, failed);
  return {};
}

Error send(mnl_socket* socket, Batch& batch, const char* what) {
  batch.Finish();
  if (mnl_socket_sendto(socket, batch.Data(), batch.Size()) < 0) return ErrnoError(what, errno);
  return awaitAnswers(socket, batch.LastSequence(), what);
}

// Asks with one request message and hands every answer to `each`, until
// the end of a dump or the answer to a single request.
Error ask(mnl_socket* socket, std::uint32_t& sequence, std::uint16_t type, std::uint16_t flags,
          const std::function<void(nlmsghdr*)>& build, const std::function<void(const nlmsghdr*)>& each,
          const char* what) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  const std::uint32_t seq = ++sequence;
  nlmsghdr* request = nftnl_nlmsg_build_hdr(buffer.data(), type, NFPROTO_INET, flags, seq);
  build(request);
  if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) return ErrnoError(what, errno);
  const bool dump = (flags & NLM_F_DUMP) != 0;
  const auto deadline = Clock::now() + kAnswerLimit;
  while (true) {
    if (!readable(socket, deadline)) return Error::NoAnswer(std::string(what) + ": the kernel did not answer");
    const ssize_t got = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (got < 0) return ErrnoError(what, errno);
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(h, left); h = mnl_nlmsg_next(h, &left)) {
      if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier question
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
        if (e->error == 0) return {};
        return ErrnoError(what, -e->error);
      }
      each(h);
      if (!dump) return {};
    }
  }
}

}  // namespace

namespace {

// What the kernel has of one table of ours.
struct TableState {
  bool exists = false;
  std::uint32_t flags = 0;
  std::uint32_t owner = 0;  // the owning socket's port id, when owned
  std::vector<nf::SetPtr> sets;
  std::vector<nf::ChainPtr> chains;
  std::vector<nf::RulePtr> rules;
};

Result<bool> tableFlags(mnl_socket* socket, std::uint32_t& sequence, const std::string& name, std::uint32_t& flags,
                        std::uint32_t& owner) {
  nf::TablePtr query = nf::MakeTable(name, 0);
  nftnl_table_unset(query.get(), NFTNL_TABLE_FLAGS);
  bool found = false;
  Error err = ask(
      socket, sequence, NFT_MSG_GETTABLE, NLM_F_ACK, [&](nlmsghdr* h) { nftnl_table_nlmsg_build_payload(h, query.get()); },
      [&](const nlmsghdr* h) {
        nf::TablePtr t(nftnl_table_alloc());
        if (nftnl_table_nlmsg_parse(h, t.get()) < 0) return;
        found = true;
        flags = nftnl_table_is_set(t.get(), NFTNL_TABLE_FLAGS) ? nftnl_table_get_u32(t.get(), NFTNL_TABLE_FLAGS) : 0;
        owner = nftnl_table_is_set(t.get(), NFTNL_TABLE_OWNER) ? nftnl_table_get_u32(t.get(), NFTNL_TABLE_OWNER) : 0;
      },
      "ask for the firewall table");
  if (err.IsNotFound()) return {false, {}};
  if (!err.ok()) return {false, err};
  return {found, {}};
}

// The whole of one table as the kernel holds it.
Result<TableState> readTable(mnl_socket* socket, std::uint32_t& sequence, const std::string& name);

}  // namespace

namespace {

Result<TableState> readTable(mnl_socket* socket, std::uint32_t& sequence, const std::string& name) {
  TableState state;
  Result<bool> found = tableFlags(socket, sequence, name, state.flags, state.owner);
  if (!found.err.ok()) return {{}, found.err};
  state.exists = found.value;
  if (!state.exists) return {std::move(state), {}};

  nf::ChainPtr chainQuery(nftnl_chain_alloc());
  nftnl_chain_set_str(chainQuery.get(), NFTNL_CHAIN_TABLE, name.c_str());
  Error err = ask(
      socket, sequence, NFT_MSG_GETCHAIN, NLM_F_DUMP,
      [&](nlmsghdr* h) { nftnl_chain_nlmsg_build_payload(h, chainQuery.get()); },
      [&](const nlmsghdr* h) {
        nf::ChainPtr c(nftnl_chain_alloc());
        if (nftnl_chain_nlmsg_parse(h, c.get()) < 0) return;
        if (name == nftnl_chain_get_str(c.get(), NFTNL_CHAIN_TABLE)) state.chains.push_back(std::move(c));
      },
      "list the firewall table's chains");
  if (!err.ok()) return {{}, err};

  nf::RulePtr ruleQuery(nftnl_rule_alloc());
  nftnl_rule_set_str(ruleQuery.get(), NFTNL_RULE_TABLE, name.c_str());
  err = ask(
      socket, sequence, NFT_MSG_GETRULE, NLM_F_DUMP,
      [&](nlmsghdr* h) { nftnl_rule_nlmsg_build_payload(h, ruleQuery.get()); },
      [&](const nlmsghdr* h) {
        nf::RulePtr r(nftnl_rule_alloc());
        if (nftnl_rule_nlmsg_parse(h, r.get()) < 0) return;
        if (name == nftnl_rule_get_str(r.get(), NFTNL_RULE_TABLE)) state.rules.push_back(std::move(r));
      },
      "list the firewall table's rules");
  if (!err.ok()) return {{}, err};

  nf::SetPtr setQuery(nftnl_set_alloc());
  nftnl_set_set_str(setQuery.get(), NFTNL_SET_TABLE, name.c_str());
  err = ask(
      socket, sequence, NFT_MSG_GETSET, NLM_F_DUMP, [&](nlmsghdr* h) { nftnl_set_nlmsg_build_payload(h, setQuery.get()); },
      [&](const nlmsghdr* h) {
        nf::SetPtr s(nftnl_set_alloc());
        if (nftnl_set_nlmsg_parse(h, s.get()) < 0) return;
        if (name == nftnl_set_get_str(s.get(), NFTNL_SET_TABLE)) state.sets.push_back(std::move(s));
      },
      "list the firewall table's sets");
  if (!err.ok()) return {{}, err};
  for (nf::SetPtr& set : state.sets) {
    err = ask(
        socket, sequence, NFT_MSG_GETSETELEM, NLM_F_DUMP,
        [&](nlmsghdr* h) { nftnl_set_elems_nlmsg_build_payload(h, set.get()); },
        [&](const nlmsghdr* h) { nftnl_set_elems_nlmsg_parse(h, set.get()); }, "list the firewall table's sets");
    if (!err.ok()) return {{}, err};
  }
  return {std::move(state), {}};
}

std::string keyOf(const TableState& state) {
  std::vector<std::string> sets, chains, rules;
  for (const nf::SetPtr& s : state.sets) sets.push_back(nf::SetKey(s.get()));
  for (const nf::ChainPtr& c : state.chains) chains.push_back(nf::ChainKey(c.get()));
  for (const nf::RulePtr& r : state.rules) rules.push_back(nf::RuleKey(r.get()));
  return nf::TableKey(sets, chains, rules);
}

// The messages that define `objects` in the table they name.
void addObjects(Batch& batch, const nf::Objects& objects) {
  for (const nf::SetPtr& set : objects.sets) {
    batch.Add(NFT_MSG_NEWSET, NLM_F_CREATE, [&](nlmsghdr* h) { nftnl_set_nlmsg_build_payload(h, set.get()); });
    // The elements go in a message of their own; each takes a few dozen
    // bytes.
    std::size_t count = 0;
    nftnl_set_elem_foreach(set.get(), [](nftnl_set_elem*, void* n) { ++*static_cast<std::size_t*>(n); return 0; },
                           &count);
    if (count > 0) {
      batch.Add(NFT_MSG_NEWSETELEM, NLM_F_CREATE,
                [&](nlmsghdr* h) { nftnl_set_elems_nlmsg_build_payload(h, set.get()); }, 4096 + count * 128);
    }
  }
  for (const nf::ChainPtr& chain : objects.chains) {
    batch.Add(NFT_MSG_NEWCHAIN, NLM_F_CREATE, [&](nlmsghdr* h) { nftnl_chain_nlmsg_build_payload(h, chain.get()); });
  }
  for (const nf::RulePtr& rule : objects.rules) {
    batch.Add(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND,
              [&](nlmsghdr* h) { nftnl_rule_nlmsg_build_payload(h, rule.get()); });
  }
}

void addDelete(Batch& batch, const std::string& name) {
  nf::TablePtr t = nf::MakeTable(name, 0);
  nftnl_table_unset(t.get(), NFTNL_TABLE_FLAGS);
  batch.Add(NFT_MSG_DELTABLE, 0, [&](nlmsghdr* h) { nftnl_table_nlmsg_build_payload(h, t.get()); });
}

void addTable(Batch& batch, const std::string& name, std::uint32_t flags) {
  nf::TablePtr t = nf::MakeTable(name, flags);
  batch.Add(NFT_MSG_NEWTABLE, NLM_F_CREATE, [&](nlmsghdr* h) { nftnl_table_nlmsg_build_payload(h, t.get()); });
}

// Whether the kernel takes `flags` for a table: a table of that name is
// created and deleted again in one batch. An unknown flag is refused.
Result<bool> takesFlags(mnl_socket* socket, std::uint32_t& sequence, std::uint32_t flags) {
  const std::string probe = "quellor_probe";
  Batch batch(sequence);
  addTable(batch, probe, flags);
  addDelete(batch, probe);
  Error err = send(socket, batch, "try the firewall table's flags");
  if (err.ok()) return {true, {}};
  if (err.message().find("not supported") != std::string::npos) return {false, {}};
  return {false, err};
}

}  // namespace

Result<std::unique_ptr<NetlinkFirewall>> NetlinkFirewall::Open(Options options, process::Runner& runner,
                                                               file::FileCalls& files) {
  mnl_socket* socket = mnl_socket_open(NETLINK_NETFILTER);
  if (socket == nullptr) return {nullptr, ErrnoError("open a netfilter socket", errno)};
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    const int err = errno;
    mnl_socket_close(socket);
    return {nullptr, ErrnoError("bind a netfilter socket", err)};
  }
  // Answers carry only the header of what they answer.
  int one = 1;
  mnl_socket_setsockopt(socket, NETLINK_CAP_ACK, &one, sizeof one);
  std::uint32_t sequence = 0;
  Result<bool> owner = takesFlags(socket, sequence, nf::kOwnerFlag);
  if (!owner.err.ok() || !owner.value) {
    mnl_socket_close(socket);
    return {nullptr, owner.err.ok() ? Error::NotFound("the kernel keeps no owned tables") : owner.err};
  }
  bool persist = false;
  if (options.allowPersist) {
    Result<bool> taken = takesFlags(socket, sequence, nf::kOwnerFlag | nf::kPersistFlag);
    persist = taken.err.ok() && taken.value;
  }
  std::unique_ptr<NetlinkFirewall> firewall(new NetlinkFirewall(std::move(options), runner, files, socket, persist));
  {
    MutexLock lock(firewall->mu_);
    firewall->sequence_ = sequence;
  }
  return {std::move(firewall), {}};
}

NetlinkFirewall::NetlinkFirewall(Options options, process::Runner& runner, file::FileCalls& files, mnl_socket* socket,
                                 bool persist)
    : options_(std::move(options)),
      runner_(runner),
      files_(files),
      persist_(persist),
      socket_(socket) {}

NetlinkFirewall::~NetlinkFirewall() {
  MutexLock lock(mu_);
  // An owned table without persist goes with the socket; the backstop
  // stays for as long as the rules are meant to hold.
  mnl_socket_close(socket_);
}

Error NetlinkFirewall::saveLocked(const Table& table, AtBoot atBoot) {
  if (atBoot == AtBoot::Skip) return RemoveSavedRules(options_.rulesPath, files_);
  if (Error err = file::WriteAtomically(options_.rulesPath, NftText(ForBoot(table)), files_); !err.ok()) return err;
  return {};
}

Error NetlinkFirewall::applyLocked(const Table& table, AtBoot atBoot) {
  Result<nf::Objects> main = nf::Translate(table, kMain);
  if (!main.err.ok()) return main.err;
  std::uint32_t flags = 0, owner = 0;
  Result<bool> exists = tableFlags(socket_, sequence_, kMain, flags, owner);
  if (!exists.err.ok()) return exists.err;
  std::uint32_t backstopFlags = 0, backstopOwner = 0;
  Result<bool> backstopExists = tableFlags(socket_, sequence_, kBackstop, backstopFlags, backstopOwner);
  if (!backstopExists.err.ok()) return backstopExists.err;

  // One batch: whatever table of ours is there (the early boot one, an
  // orphan, our own earlier one) makes way for the new one, so that no
  // moment is without rules.
  Batch batch(sequence_);
  if (exists.value) addDelete(batch, kMain);
  addTable(batch, kMain, nf::kOwnerFlag | (persist_ ? nf::kPersistFlag : 0));
  addObjects(batch, main.value);
  if (backstopExists.value) addDelete(batch, kBackstop);
  if (!persist_) {
    Result<nf::Objects> backstop = nf::Translate(table, kBackstop);
    if (!backstop.err.ok()) return backstop.err;
    addTable(batch, kBackstop, 0);
    addObjects(batch, backstop.value);
  }
  if (Error err = send(socket_, batch, "load the firewall table"); !err.ok()) return err;
  applied_ = table;
  appliedAtBoot_ = atBoot;
  appliedKey_ = nf::TableKey(main.value);
  return saveLocked(table, atBoot);
}

Error NetlinkFirewall::Apply(const Table& table, AtBoot atBoot) {
  MutexLock lock(mu_);
  return applyLocked(table, atBoot);
}

Error NetlinkFirewall::Remove() {
  MutexLock lock(mu_);
  Batch batch(sequence_);
  for (const std::string& name : {kMain, kBackstop}) {
    std::uint32_t flags = 0, owner = 0;
    Result<bool> exists = tableFlags(socket_, sequence_, name, flags, owner);
    if (!exists.err.ok()) return exists.err;
    if (exists.value) addDelete(batch, name);
  }
  if (!batch.Empty()) {
    if (Error err = send(socket_, batch, "remove the firewall table"); !err.ok()) return err;
  }
  applied_.reset();
  appliedKey_.clear();
  // The files go last: a lift cut short leaves them, and the next start
  // finishes it.
  return RemoveSavedRules(options_.rulesPath, files_);
}

// The table of ours that some other socket created (the early boot unit's,
// or an orphan an earlier run left) becomes ours: defined anew, owned, in
// one batch with the same sets, chains and rules.
Result<bool> NetlinkFirewall::adoptLocked() {
  Result<TableState> found = readTable(socket_, sequence_, kMain);
  if (!found.err.ok()) return {false, found.err};
  const bool mainExists = found.value.exists;
  // A crash without persist took the owned table and left the backstop,
  // which holds the same.
  if (!mainExists) found = readTable(socket_, sequence_, kBackstop);
  if (!found.err.ok()) return {false, found.err};
  TableState& state = found.value;
  if (!state.exists) return {false, {}};
  for (nf::RulePtr& r : state.rules) nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, kMain.c_str());
  Batch batch(sequence_);
  if (mainExists) addDelete(batch, kMain);
  addTable(batch, kMain, nf::kOwnerFlag | (persist_ ? nf::kPersistFlag : 0));
  // Made anew from what defines them: what the kernel adds when it lists
  // them (handles, counters, use counts) cannot be sent back.
  nf::Objects objects;
  for (nf::SetPtr& s : state.sets) objects.sets.push_back(nf::FreshSet(s.get(), kMain, ++sequence_));
  for (nf::ChainPtr& c : state.chains) objects.chains.push_back(nf::FreshChain(c.get(), kMain));
  for (nf::RulePtr& r : state.rules) {
    nftnl_rule_unset(r.get(), NFTNL_RULE_HANDLE);
    nftnl_rule_unset(r.get(), NFTNL_RULE_POSITION);
    objects.rules.push_back(std::move(r));
  }
  const std::string key = nf::TableKey(objects);
  addObjects(batch, objects);
  if (!persist_) {
    std::uint32_t flags = 0, owner = 0;
    Result<bool> backstop = tableFlags(socket_, sequence_, kBackstop, flags, owner);
    if (!backstop.err.ok()) return {false, backstop.err};
    if (backstop.value) addDelete(batch, kBackstop);
    // The backstop holds the same: the same objects, named for it.
    for (auto& set : objects.sets) nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, kBackstop.c_str());
    for (auto& chain : objects.chains) nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, kBackstop.c_str());
    for (auto& rule : objects.rules) nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, kBackstop.c_str());
    addTable(batch, kBackstop, 0);
    addObjects(batch, objects);
  }
  if (Error err = send(socket_, batch, "take over the firewall table"); !err.ok()) return {false, err};
  appliedKey_ = key;
  return {true, {}};
}

Result<bool> NetlinkFirewall::Restore() {
  MutexLock lock(mu_);
  // What this process put in force is put back as it was.
  if (applied_) {
    const Table table = *applied_;
    Error err = applyLocked(table, appliedAtBoot_);
    return {err.ok(), err};
  }
  struct stat st{};
  if (files_.Lstat(options_.rulesPath.c_str(), &st) != 0) return {false, {}};
  // A start: the early boot unit loaded the saved rules, or an earlier run
  // left its table as an orphan; either becomes ours without a gap.
  Result<bool> adopted = adoptLocked();
  if (!adopted.err.ok() || adopted.value) return adopted;
  // No table at all, though rules were saved: they are loaded as the
  // early boot unit would, then taken over.
  const process::RunResult loaded =
      runner_.Run({"nft", "-f", options_.rulesPath}, {"nft -f", std::chrono::milliseconds(kNftLimit)});
  if (!loaded.err.ok()) return {false, Error::ToolFailed("nft -f " + options_.rulesPath + ": " + loaded.err.message())};
  return adoptLocked();
}

bool NetlinkFirewall::LeftBehind() const { return SavedRulesLeft(options_.rulesPath, files_); }

bool NetlinkFirewall::InPlace() {
  MutexLock lock(mu_);
  std::uint32_t flags = 0, owner = 0;
  Result<bool> exists = tableFlags(socket_, sequence_, kMain, flags, owner);
  return exists.err.ok() && exists.value;
}

Firewall::Loaded NetlinkFirewall::Check() {
  MutexLock lock(mu_);
  Result<TableState> state = readTable(socket_, sequence_, kMain);
  if (!state.err.ok() || !state.value.exists) return Loaded::Absent;
  if (appliedKey_.empty() || keyOf(state.value) != appliedKey_) return Loaded::Changed;
  // The backstop counts where it is meant to stand.
  if (!persist_) {
    std::uint32_t flags = 0, owner = 0;
    Result<bool> backstop = tableFlags(socket_, sequence_, kBackstop, flags, owner);
    if (!backstop.err.ok() || !backstop.value) return Loaded::Changed;
  }
  return Loaded::AsApplied;
}

bool NetlinkFirewall::Matches() {
  {
    MutexLock lock(mu_);
    if (appliedKey_.empty()) return false;
  }
  return Check() == Loaded::AsApplied;
}

Holding NetlinkFirewall::Holds() {
  MutexLock lock(mu_);
  std::uint32_t flags = 0, owner = 0;
  Result<bool> exists = tableFlags(socket_, sequence_, kMain, flags, owner);
  if (!exists.err.ok() || !exists.value) return {};
  Holding holding;
  holding.owned = (flags & nf::kOwnerFlag) != 0 && owner == mnl_socket_get_portid(socket_);
  holding.persistent = (flags & nf::kPersistFlag) != 0;
  std::uint32_t backstopFlags = 0, backstopOwner = 0;
  Result<bool> backstop = tableFlags(socket_, sequence_, kBackstop, backstopFlags, backstopOwner);
  holding.backstop = backstop.err.ok() && backstop.value;
  return holding;
}

Error NetlinkFirewall::WatchChanges() {
  Result<TableWatch> watch = TableWatch::Open();
  if (!watch.err.ok()) return watch.err;
  watch_ = std::move(watch.value);
  return {};
}

Result<Firewall::Change> NetlinkFirewall::Changes() {
  Result<bool> touched = watch_.Touched();
  if (!touched.err.ok()) return {Change::Touched, touched.err};
  if (!touched.value) return {Change::None, {}};
  return {watch_.Removed() ? Change::Removed : Change::Touched, {}};
}

}  // namespace quellor::killswitch
