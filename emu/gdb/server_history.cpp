// The server's part in reverse execution (emu/gdb/timeline.h keeps the history): checkpoints at
// stops, going back, the errand a woken checkpoint carries out, and what the history keeps of the
// debugger's writes and what is typed.
#include "emu/gdb/server.h"

namespace emu::gdb {

namespace {

constexpr char kHistoryBegins[] = "T05replaylog:begin;thread:1;";

}  // namespace

// At each stop: a checkpoint, unless one is near. In the checkpoint, once woken, the errand: true there.
bool Server::keep_checkpoint() {
  hooks_.flush();
  std::optional<Timeline::Errand> errand = timeline_->keep(core_.position(), hooks_.output_marks());
  if (const std::optional<std::string> why = timeline_->take_refusal())
    hooks_.note("reverse execution: no checkpoint at this stop (" + *why +
                "): going back reaches only the history kept before it");
  if (errand) carry_out(*errand);
  return errand.has_value();
}

// In a woken checkpoint: it leaves a copy of itself as the checkpoint, takes on the server's state of
// the process that woke it, and goes where it was sent.
void Server::carry_out(Timeline::Errand errand) {
  for (;;) {
    hooks_.flush();
    std::optional<Timeline::Errand> later = timeline_->keep(core_.position(), hooks_.output_marks(), true);
    if (!later) break;
    errand = *later;  // this is the copy, woken in its turn
  }
  const Timeline::Handover& taken = timeline_->handover();
  acknowledging_ = taken.acknowledging;
  reader_ = PacketReader();
  inputs_.clear();
  last_sent_.clear();
  protocol_.set_points(taken.points);
  hooks_.skip_output_until(taken.frontier_marks);
  // The program is ending (woken as it did, or asked during the replay): the run ends here.
  if (should_end()) return;
  if (errand.scan) return scan_back(errand.target, errand.through);
  replay_to(errand.target);
  if (should_end()) return;
  // A step back that found no stop there (a step over an instruction an IT block skips goes two
  // positions): one further back.
  if (errand.before != 0 && core_.position() >= errand.before) {
    const std::uint64_t start = timeline_->start_position().value_or(0);
    if (errand.target <= start) {
      timeline_->go_back({false, start, kHistoryBegins}, handover(), false);
    } else {
      --errand.target;
      timeline_->go_back(errand, handover(), false);
    }
    last_stop_ = kHistoryBegins;  // no checkpoint left to go back to (one has died)
    return send(last_stop_);
  }
  last_stop_ = errand.reply;
  send(last_stop_);
}

// On to `target` as the run went: the debugger's writes and resets where they came.
void Server::replay_to(std::uint64_t target, const std::function<bool(const RunResult&)>& stops_at) {
  for (const Timeline::Record& r : timeline_->records(core_.position(), target)) {
    core_.run_to(r.position, stops_at);
    protocol_.handle(r.packet);
  }
  core_.run_to(target, stops_at);
}

// Forward from where the core stands, as the history went: behind the furthest point reached, the
// run stops at each recorded write or reset (unless a point or a halt stops it first), makes it
// again, and goes on. A stop at a recorded position shows the state after what was recorded there,
// as a replay to it does.
RunResult Server::run_forward(bool step) {
  const auto stops_at = [this](const RunResult& stop) { return stop.stop != Stop::Halted || halt_asked_; };
  for (;;) {
    const std::uint64_t from = core_.position();
    const std::optional<std::uint64_t> next = timeline_->next_record(from);
    if (!next) return step ? core_.step() : core_.run_past(from + kCheckpointSlice);
    RunResult result = step ? core_.step() : core_.run_to(*next, stops_at);
    bool through = !step && (result.stop == Stop::Stepped || (result.stop == Stop::Halted && !halt_asked_));
    // A breakpoint where the record stands stops the run there all the same.
    if (const std::uint32_t pc = core_.read_register(Register::Pc); through && protocol_.breakpoint_at(pc)) {
      result = {Stop::Breakpoint, {}, 0, pc};
      through = false;
    }
    make_again(from);
    if (!through) return result;
  }
}

// The records past `after` up to where the core stands, made again; those where a reset has brought
// the core on to as well.
void Server::make_again(std::uint64_t after) {
  for (std::uint64_t from = after; from < core_.position();) {
    const std::uint64_t to = core_.position();
    for (const Timeline::Record& r : timeline_->records(from + 1, to)) protocol_.handle(r.packet);
    from = to;
  }
}

// bc from `target`, in the checkpoint before it: the last hit between here and there (or at there,
// `through`), or the one before, found by running there again.
void Server::scan_back(std::uint64_t target, bool through) {
  const std::uint64_t from = core_.position();
  std::optional<std::pair<std::uint64_t, std::string>> last;
  const std::uint32_t pc = core_.read_register(Register::Pc);
  if (protocol_.breakpoint_at(pc))
    last = {from, protocol_.stop_reply({Stop::Breakpoint, {}, 0, pc})};  // here
  replay_to(target, [&](const RunResult& hit) {
    const std::uint64_t at = core_.position();
    const bool point = hit.stop != Stop::Halted;
    if (point && (at < target || (through && at == target))) last = {at, protocol_.stop_reply(hit)};
    return false;
  });
  if (should_end()) return;
  if (last) {
    timeline_->go_back({false, last->first, last->second}, handover(), false);
  } else if (from <= timeline_->start_position().value_or(from)) {
    timeline_->go_back({false, from, kHistoryBegins}, handover(), false);
  } else {
    timeline_->go_back({true, from, "", 0, true}, handover(), true);
  }
  last_stop_ = kHistoryBegins;  // no checkpoint left to go back to (one has died)
  send(last_stop_);
}

void Server::go_back(Protocol::Action how) {
  const std::uint64_t now = core_.position();
  const std::optional<std::uint64_t> start = timeline_->start_position();
  if (!start || now <= *start) return send(kHistoryBegins);
  hooks_.flush();
  if (how == Protocol::Action::ReverseStep) {
    timeline_->go_back({false, now - 1, "T05thread:1;", now}, handover(), false);
  } else {
    timeline_->go_back({true, now, ""}, handover(), true);
  }
  send(kHistoryBegins);  // no checkpoint left before here (one has died): it stays
}

Timeline::Handover Server::handover() const {
  return {acknowledging_, protocol_.points(), timeline_->frontier_marks()};
}

std::optional<std::string> Server::typed_at(std::uint64_t when) const {
  return timeline_ ? timeline_->typed_at(when) : std::nullopt;
}

void Server::keep_typed(std::uint64_t when, const std::string& bytes) {
  if (!timeline_ || timeline_->keep_typed(when, bytes)) return;
  hooks_.note("reverse execution: the history begins anew: more was typed than it keeps");
  timeline_->clear();
}

// The debugger's writes and resets are kept for replays; one behind the furthest point reached starts
// a new future, whose outputs are new. A change no replay repeats (flash programmed) ends the history,
// and the user is told.
void Server::keep_history(Effect effect, std::uint64_t position, const std::string& packet) {
  if (effect == Effect::Replayed && timeline_->record(position, core_.board().now(), packet))
    hooks_.skip_output_until(hooks_.output_marks());
  if (effect != Effect::Restarts) return;
  if (timeline_->start_position())
    hooks_.note("reverse execution: the history begins anew after flash programming");
  timeline_->clear();
  history_restarted_ = true;
}

}  // namespace emu::gdb
