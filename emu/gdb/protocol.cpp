/*
 * Answers the packets of GDB's remote protocol for one core with one thread. `handle` decodes a
 * packet, lets the core, the flash loader or the monitor do the work, and returns an Outcome with
 * the reply, what the caller has to do next and what a replay must repeat. Continuing, stepping,
 * reversing and detaching are only named there; once the core has stopped, `stop_reply` words the
 * result. The breakpoints and watchpoints the client set are counted in `points_`, which has to
 * stay in step with what the core holds.
 */
#include "emu/gdb/protocol.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "emu/gdb/packet.h"

namespace emu::gdb {

// The client numbers registers in the order listed here, and the register packets cast those
// numbers to Register. The 23 entries must therefore stay in the enumerators' order, the same as
// the monitor's name table.
const std::string_view kTargetDescription = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" group="system"/>
    <reg name="basepri" bitsize="32" group="system"/>
    <reg name="faultmask" bitsize="32" group="system"/>
    <reg name="control" bitsize="32" group="system"/>
  </feature>
</target>
)";

namespace {

constexpr std::string_view kOk = "OK";
constexpr std::string_view kBadArguments = "E01";
constexpr std::string_view kNoMemory = "E14";       // EFAULT
constexpr std::string_view kTooManyPoints = "E1c";  // ENOSPC
// Each byte takes two hex digits, so 0x2000 bytes fill a payload of 0x4000.
constexpr std::uint32_t kMaxMemoryRead = kMaxPayload / 2;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "ADDR,LENGTH" (and what follows a separator, when `rest` is given).
struct Span {
  std::uint32_t address = 0, length = 0;
};
// With `end` given, that separator has to be present: "20000000,4:01020304" with ':' yields
// address 0x20000000, length 4 and `rest` "01020304". `rest` may be set even when the numbers turn
// out bad, so callers test the result first.
std::optional<Span> parse_span(std::string_view text, char end = '\0', std::string_view* rest = nullptr) {
  std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view length = text.substr(comma + 1);
  if (end != '\0') {
    std::size_t at = length.find(end);
    if (at == std::string_view::npos) return std::nullopt;
    if (rest != nullptr) *rest = length.substr(at + 1);
    length = length.substr(0, at);
  }
  auto a = parse_hex(text.substr(0, comma));
  auto n = parse_hex(length);
  // The sum is made in 64 bits, so a range may end at 4 GiB but not wrap. Length 0 is accepted at
  // any address.
  if (!a || !n || (*n != 0 && *a + static_cast<std::uint64_t>(*n) > 0x100000000ull)) return std::nullopt;
  return Span{*a, *n};
}

// A thread id of a vCont action or an H packet: the one thread, all threads, or any.
bool names_our_thread(std::string_view id) {
  // The multiprocess form "pPID.TID" is cut down to its thread, with the process ignored: "p1.1"
  // becomes "1". Without a dot it names a whole process and counts as all threads.
  if (starts_with(id, "p")) {
    std::size_t dot = id.find('.');
    id = dot == std::string_view::npos ? std::string_view("-1") : id.substr(dot + 1);
  }
  return id.empty() || id == "-1" || id == "0" || parse_hex(id) == 1u;
}

std::uint32_t little_endian(const std::uint8_t* b) {
  // The top byte is widened to unsigned first; as a promoted int, 0x80 << 24 would run into the
  // sign bit.
  return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24;
}

// Memory faults, and a fault of kind None, are reported as SIGSEGV.
int fault_signal(FaultKind kind) {
  switch (kind) {
    case FaultKind::Alignment: return kSigBus;
    case FaultKind::Instruction: return kSigIll;
    case FaultKind::Trap: return kSigTrap;
    case FaultKind::Memory:
    case FaultKind::None: break;
  }
  return kSigSegv;
}

std::string signal_reply(int signal, std::string_view extra = {}) {
  // Room for 'T', two digits and the terminator. Signal 5 with "hwbreak:;" gives
  // "T05hwbreak:;thread:1;".
  char head[4];
  std::snprintf(head, sizeof head, "T%02x", signal);
  return std::string(head) + std::string(extra) + "thread:1;";
}

// "ANNEX:OFFSET,LENGTH" of a document read in pieces: 'm' and a piece when more follows, 'l' and
// the last piece.
std::string document_piece(std::string_view document, std::string_view arguments) {
  // The callers strip the document's name, so what is left starts at the colon before the offset;
  // a longer name fails here.
  if (arguments.empty() || arguments[0] != ':') return "E00";
  auto span = parse_span(arguments.substr(1));
  // An offset equal to the size is allowed and gets a bare 'l', the end of the document.
  if (!span || span->address > document.size()) return std::string(kBadArguments);
  // What a reply holds at most, after its 'm' or 'l': a longer request is answered in part.
  std::string_view piece =
      document.substr(span->address, std::min<std::size_t>(span->length, kMaxPayload - 1));
  // For a document of 20000 bytes, a request for 0x4000 from offset 0 gets 'm' and 16383 bytes;
  // the next one, from 0x3fff, gets 'l' and the remaining 3617.
  bool last = span->address + piece.size() >= document.size();
  std::string reply(1, last ? 'l' : 'm');
  reply.append(piece);
  return reply;
}

// Expects '2', '3' or '4'; `point` has refused other types and handles '0' and '1' apart.
Access access_of(char watchpoint_type) {
  return watchpoint_type == '2' ? Access::Write : watchpoint_type == '3' ? Access::Read : Access::Any;
}

}  // namespace

Protocol::Protocol(Core& core, std::function<void(const std::string&)> note)
    : core_(core), flash_(core, std::move(note)), monitor_(core) {}

// One-letter commands are settled in the switch. Names starting with other letters, such as q, v,
// Q and b, fall through to the comparisons below, and what matches nothing gets the empty reply by
// which the client learns that a packet is unsupported.
Protocol::Outcome Protocol::handle(std::string_view packet) {
  if (packet.empty()) return {};
  const char command = packet.front();
  const std::string_view arguments = packet.substr(1);
  switch (command) {
    // The answer is fixed and does not say why the core last stopped.
    case '?': return {Action::None, signal_reply(kSigTrap)};
    case 'g': return {Action::None, read_registers()};
    case 'G': return {Action::None, write_registers(arguments), Effect::Replayed};
    case 'p': return {Action::None, read_register(arguments)};
    case 'P': return {Action::None, write_register(arguments), Effect::Replayed};
    case 'm': return {Action::None, read_memory(arguments)};
    case 'M': return {Action::None, write_memory(arguments, false), Effect::Replayed};
    case 'X': return {Action::None, write_memory(arguments, true), Effect::Replayed};
    case 'Z':
    case 'z': return {Action::None, point(arguments, command == 'Z')};
    case 'c':
    case 'C':
    case 's':
    case 'S': return resume(packet);
    case 'D': return {Action::Detach, std::string(kOk)};
    case 'k': return {Action::Kill, {}};
    case 'H':
      // The first character says which operations the thread is for and is skipped. `min` keeps a
      // bare "H" from making `substr` throw.
      return {Action::None, names_our_thread(arguments.substr(std::min<std::size_t>(1, arguments.size())))
                                ? std::string(kOk)
                                : "E02"};
    case 'T': return {Action::None, names_our_thread(arguments) ? std::string(kOk) : "E02"};
    default: break;
  }
  // Reverse execution is offered only while `reverse_` is set, and the tests for bs and bc check
  // the same flag, so the offer and the behaviour agree.
  if (starts_with(packet, "qSupported")) {
    return {Action::None, "PacketSize=" + std::to_string(kMaxPayload) +
                              ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;"
                              "hwbreak+;vContSupported+" +
                              (reverse_ ? ";ReverseStep+;ReverseContinue+" : "")};
  }
  if (packet == "QStartNoAckMode") return {Action::NoAck, std::string(kOk)};
  if (reverse_ && packet == "bs") return {Action::ReverseStep, {}};
  if (reverse_ && packet == "bc") return {Action::ReverseContinue, {}};
  // 30 is the length of the prefix just matched, as are 22, 12 and 6 below; each has to change
  // along with its text.
  if (starts_with(packet, "qXfer:features:read:target.xml"))
    return {Action::None, document_piece(kTargetDescription, packet.substr(30))};
  if (starts_with(packet, "qXfer:memory-map:read:"))
    return {Action::None, document_piece(kMemoryMap, packet.substr(22))};
  if (starts_with(packet, "vFlashErase:"))
    return {Action::None, flash_.erase(packet.substr(12)), Effect::Restarts};
  if (starts_with(packet, "vFlashWrite:"))
    return {Action::None, flash_.write(packet.substr(12)), Effect::Restarts};
  if (packet == "vFlashDone") return {Action::None, flash_.done()};
  if (starts_with(packet, "qAttached")) return {Action::None, "1"};
  if (packet == "qC") return {Action::None, "QC1"};
  if (packet == "qfThreadInfo") return {Action::None, "m1"};
  if (packet == "qsThreadInfo") return {Action::None, "l"};
  if (packet == "qOffsets") return {Action::None, "Text=0;Data=0;Bss=0"};
  if (starts_with(packet, "qSymbol")) return {Action::None, std::string(kOk)};
  if (starts_with(packet, "qRcmd,")) return monitor(packet.substr(6));
  if (packet == "vCont?") return {Action::None, "vCont;c;C;s;S;t"};
  if (starts_with(packet, "vCont;")) return resume(packet);
  return {};  // not supported: the empty reply
}

// `halt_signal` is used only when the core was halted from outside, where the caller knows the
// reason. The end of the run is reported as a process exit with status 0, after which the client
// regards the program as gone.
std::string Protocol::stop_reply(const RunResult& result, int halt_signal) const {
  switch (result.stop) {
    case Stop::Board: return "W00";
    case Stop::Halted: return signal_reply(halt_signal);
    case Stop::Stepped: return signal_reply(kSigTrap);
    case Stop::Fault: return signal_reply(fault_signal(result.fault));
    case Stop::Breakpoint: {
      // Looks up the key with length 0, the form in which `point` stores breakpoints. If both
      // kinds are set at the address, hardware is reported.
      bool hardware = points_.contains({'1', result.address, 0});
      return signal_reply(kSigTrap, hardware ? "hwbreak:;" : "swbreak:;");
    }
    case Stop::Watchpoint: {
      const char* kind = result.access == Access::Write  ? "watch"
                         : result.access == Access::Read ? "rwatch"
                                                         : "awatch";
      char extra[32];
      // For example "watch:20000010;", which tells the client the data address that was hit.
      std::snprintf(extra, sizeof extra, "%s:%08" PRIx32 ";", kind, result.address);
      return signal_reply(kSigTrap, extra);
    }
  }
  return signal_reply(kSigTrap);
}

// The registers follow one another without separators, 8 digits each, 184 in all.
std::string Protocol::read_registers() {
  std::string reply;
  for (int r = 0; r < kRegisterCount; ++r) reply += word_hex(core_.read_register(static_cast<Register>(r)));
  return reply;
}

std::string Protocol::write_registers(std::string_view hex) {
  auto bytes = from_hex(hex);
  // The length is checked before the first write, so a short or malformed packet changes no
  // register.
  if (!bytes || bytes->size() != 4u * kRegisterCount) return std::string(kBadArguments);
  for (int r = 0; r < kRegisterCount; ++r) {
    core_.write_register(static_cast<Register>(r), little_endian(bytes->data() + 4 * r));
  }
  return std::string(kOk);
}

std::string Protocol::read_register(std::string_view number) {
  auto n = parse_hex(number);
  if (!n || *n >= kRegisterCount) return std::string(kBadArguments);
  return word_hex(core_.read_register(static_cast<Register>(*n)));
}

// "f=00010008" sets register 15, the pc, to 0x08000100: the number is plain hex, while the value
// comes in target byte order.
std::string Protocol::write_register(std::string_view assignment) {
  std::size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) return std::string(kBadArguments);
  auto n = parse_hex(assignment.substr(0, equals));
  auto bytes = from_hex(assignment.substr(equals + 1));
  if (!n || *n >= kRegisterCount || !bytes || bytes->size() != 4) return std::string(kBadArguments);
  core_.write_register(static_cast<Register>(*n), little_endian(bytes->data()));
  return std::string(kOk);
}

std::string Protocol::read_memory(std::string_view arguments) {
  auto span = parse_span(arguments);
  if (!span) return std::string(kBadArguments);
  // A longer request is answered with the first 0x2000 bytes; the protocol allows a short reply.
  std::vector<std::uint8_t> bytes(std::min(span->length, kMaxMemoryRead));
  if (!core_.debug_read(span->address, bytes)) return std::string(kNoMemory);
  return to_hex(bytes);
}

std::string Protocol::write_memory(std::string_view arguments, bool binary) {
  std::string_view data;
  auto span = parse_span(arguments, ':', &data);
  if (!span) return std::string(kBadArguments);
  std::vector<std::uint8_t> bytes;
  if (binary) {
    // PacketReader has already undone the escapes, so the bytes are taken as they stand.
    bytes.assign(data.begin(), data.end());
  } else if (auto decoded = from_hex(data)) {
    bytes = std::move(*decoded);
  } else {
    return std::string(kBadArguments);
  }
  // The announced length must match the data, or a damaged packet would write fewer or more bytes
  // than the client meant.
  if (bytes.size() != span->length) return std::string(kBadArguments);
  return core_.debug_write(span->address, bytes) ? std::string(kOk) : std::string(kNoMemory);
}

// Z0/Z1 type,address,kind (breakpoints) and Z2/Z3/Z4 type,address,length (write, read and access
// watchpoints). Each insert is counted, so that as many removals take it out; the core holds one
// breakpoint an address, for software and hardware ones alike.
std::string Protocol::point(std::string_view arguments, bool insert) {
  // A type outside 0 to 4 gets the empty reply, which means unsupported, rather than an error.
  if (arguments.size() < 2 || arguments[1] != ',' || arguments[0] < '0' || arguments[0] > '4') return {};
  std::string_view rest = arguments.substr(2);
  // Conditions and commands after ';' are cut off, so the point stops unconditionally.
  if (std::size_t conditions = rest.find(';'); conditions != std::string_view::npos)
    rest = rest.substr(0, conditions);
  auto span = parse_span(rest);
  if (!span) return std::string(kBadArguments);
  const char type = arguments[0];
  // The kind of a breakpoint is dropped, so that inserts and removals with different kinds share
  // one key and the lookups with length 0 find it.
  if (type <= '1') span->length = 0;
  const Point p{type, span->address, span->length};
  if (insert) {
    // No more than a woken checkpoint is handed: one more would be dropped there.
    if (!points_.contains(p) && points_.size() >= Timeline::kMaxPoints) return std::string(kTooManyPoints);
    // The core gets a watchpoint at each insert, repeated or not, and gives one back at each
    // removal. It is added before counting, so a refusal leaves `points_` unchanged.
    if (type >= '2' && !core_.add_watchpoint(p.address, p.length, access_of(type)))
      return std::string(kBadArguments);
    // Must come before the count goes up: afterwards `breakpoint_at` would be true and the core
    // would not be told. With Z0 sent twice and Z1 once for the same address, only the first
    // reaches the core.
    if (type <= '1' && !breakpoint_at(p.address)) core_.add_breakpoint(p.address);
    ++points_[p];
    return std::string(kOk);
  }
  auto found = points_.find(p);
  if (found == points_.end()) return std::string(kOk);  // not set: nothing to take out
  // Here the count goes down before `breakpoint_at` is asked, so the core's breakpoint goes only
  // with the last entry of either kind. After two Z0 and one Z1, it takes two z0 and one z1.
  if (--found->second == 0) points_.erase(found);
  if (type >= '2') core_.remove_watchpoint(p.address, p.length, access_of(type));
  if (type <= '1' && !breakpoint_at(p.address)) core_.remove_breakpoint(p.address);
  return std::string(kOk);
}

bool Protocol::breakpoint_at(std::uint32_t address) const {
  return points_.contains({'0', address, 0}) || points_.contains({'1', address, 0});
}

// The counts are included, so that `set_points` can restore points which still need as many
// removals as before.
std::vector<Timeline::Point> Protocol::points() const {
  std::vector<Timeline::Point> all;
  for (const auto& [p, count] : points_) all.push_back({p.type, p.address, p.length, count});
  return all;
}

// Replaces the current points by sending each through `point` as often as it was counted, which
// keeps the core and `points_` in step. The 2 given as a breakpoint's kind has no influence, as
// `point` sets it to 0. Replies are dropped, so a point the core refuses is left out silently.
void Protocol::set_points(const std::vector<Timeline::Point>& points) {
  clear_points();
  for (const Timeline::Point& p : points) {
    char arguments[40];
    std::snprintf(arguments, sizeof arguments, "%c,%" PRIx32 ",%" PRIx32, p.type, p.address,
                  p.type <= '1' ? 2u : p.length);
    for (std::uint32_t n = 0; n < p.count; ++n) point(arguments, true);
  }
}

void Protocol::clear_points() {
  for (const auto& [p, count] : points_) {
    if (p.type <= '1') {
      core_.remove_breakpoint(p.address);
      continue;
    }
    // Undoes each counted insert, since the core was handed the watchpoint that many times.
    for (unsigned n = 0; n < count; ++n) core_.remove_watchpoint(p.address, p.length, access_of(p.type));
  }
  points_.clear();
}

// The command arrives as hex text: "7265736574" is "reset". Its console text goes back in hex as
// well.
Protocol::Outcome Protocol::monitor(std::string_view hex_command) {
  auto bytes = from_hex(hex_command);
  if (!bytes) return {Action::None, std::string(kBadArguments)};
  std::string command(bytes->begin(), bytes->end());
  // Both ends are trimmed because Monitor::run compares exactly: a leading space would leave it an
  // empty first word, and "halt " would not match "halt".
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!command.empty() && space(command.back())) command.pop_back();
  command.erase(0, std::find_if_not(command.begin(), command.end(), space) - command.begin());
  const Monitor::Result result = monitor_.run(command);
  // An empty text is answered OK: an empty reply would say the command is not supported.
  return {result.resume ? Action::Resume : Action::None,
          result.text.empty() ? std::string(kOk) : to_hex(result.text), result.effect};
}

// Reduces the old packets and vCont to one continue or step, and does not run the core itself.
Protocol::Outcome Protocol::resume(std::string_view packet) {
  if (!starts_with(packet, "vCont;")) {
    // c[ADDR], s[ADDR], Csig[;ADDR], Ssig[;ADDR]: the signal is dropped.
    std::string_view address = packet.substr(1);
    if (packet[0] == 'C' || packet[0] == 'S') {
      std::size_t semicolon = address.find(';');
      // "C05;8000100" leaves the address "8000100"; "C05" alone has none and resumes where the
      // core stands.
      address = semicolon == std::string_view::npos ? std::string_view() : address.substr(semicolon + 1);
    }
    // Setting bit 0x20 makes the letter lower case, so C and S are handled as c and s.
    return resume_with(static_cast<char>(packet[0] | 0x20), address);
  }
  // vCont;ACTION[:THREAD];...: the first action that applies to the one thread.
  std::string_view actions = packet.substr(6);
  while (!actions.empty()) {
    std::size_t semicolon = actions.find(';');
    std::string_view action = actions.substr(0, semicolon);
    actions = semicolon == std::string_view::npos ? std::string_view() : actions.substr(semicolon + 1);
    std::size_t colon = action.find(':');
    std::string_view thread = colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
    action = action.substr(0, colon);
    // An action for another thread is passed over: in "vCont;s:2;c" the step names thread 2, so
    // the core continues. An action without a thread applies to ours.
    if (action.empty() || !names_our_thread(thread)) continue;
    switch (action[0]) {
      case 'c':
      // Only the first letter is looked at, so the signal number in "C05" has no effect.
      case 'C': return resume_with('c', {});
      case 's':
      case 'S': return resume_with('s', {});
      case 't': return {Action::None, std::string(kOk)};  // already stopped
      default: return {Action::None, std::string(kBadArguments)};
    }
  }
  // Reached when the list is empty or no action applies; the core stays stopped.
  return {Action::None, std::string(kBadArguments)};
}

// Sets pc first, if an address is given, and refuses a bad one before anything is changed. The
// empty reply is not an answer to the client: the stop reply follows when the core stops.
Protocol::Outcome Protocol::resume_with(char action, std::string_view address) {
  if (!address.empty()) {
    auto pc = parse_hex(address);
    if (!pc) return {Action::None, std::string(kBadArguments)};
    core_.write_register(Register::Pc, *pc);
  }
  return {action == 'c' ? Action::Continue : Action::Step, {}};
}

}  // namespace emu::gdb
