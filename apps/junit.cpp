/*
 * Works out a run's test cases and writes them as JUnit XML. junit_cases decides every outcome:
 * ScriptCases compares each script's finished steps with the way the run ended, and a case for the
 * whole run is added if no other carries the failure. It also marks which cases show the run's
 * output. junit_xml decides nothing; it formats the cases it is given, and test_case adds the
 * output where the mark is set.
 */
#include "apps/junit.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/text.h"

namespace apps {

namespace {

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// ISO 8601 local time without a zone, as the JUnit schema has it.
std::string timestamp(std::time_t when) {
  // localtime_r fills this local struct, so no static buffer is shared with other callers.
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// Written on both the outer and the inner suite element; with one suite, the totals are the same.
std::string counts(const JunitReport& report) {
  auto count = [&](JunitCase::Outcome outcome) {
    return std::to_string(std::count_if(report.cases.begin(), report.cases.end(),
                                        [&](const JunitCase& c) { return c.outcome == outcome; }));
  };
  return "tests=\"" + std::to_string(report.cases.size()) + "\" failures=\"" +
         count(JunitCase::Outcome::Failed) + "\" errors=\"" + count(JunitCase::Outcome::Error) +
         "\" skipped=\"" + count(JunitCase::Outcome::Skipped) + "\" time=\"" + seconds(report.wall_seconds) +
         "\"";
}

std::string system_out(const JunitReport& report) {
  std::string text;
  // The report holds only the tail of a long output, so the text says first how much was sent in
  // all.
  if (report.serial_bytes > report.serial.size()) {
    text += "[USART3 sent " + std::to_string(report.serial_bytes) + " bytes; the last " +
            std::to_string(report.serial.size()) + " follow]\n";
  }
  text += report.serial;
  // Ends a line under way, so that the file and attachment entries below start on lines of their
  // own.
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const auto& [what, path] : report.files) text += what + ": " + path + "\n";
  for (const std::string& path : report.attachments) text += "[[ATTACHMENT|" + path + "]]\n";
  if (text.empty()) return "";
  // The text is escaped once here as a whole; the parts above must be added unescaped.
  return "      <system-out>" + common::xml_text(text) + "</system-out>\n";
}

std::string test_case(const JunitReport& report, const JunitCase& c) {
  std::string out = "    <testcase name=\"" + common::xml_text(c.name) + "\" classname=\"" +
                    common::xml_text(report.classname) + "\" time=\"" + seconds(c.wall_seconds) + "\">\n";
  if (c.outcome == JunitCase::Outcome::Skipped) {
    out += "      <skipped message=\"" + common::xml_text(c.message) + "\"/>\n";
  } else if (c.outcome != JunitCase::Outcome::Passed) {
    // Failed and Error differ only in the element's name. The message goes both in the attribute
    // and in the body, where the last serial lines follow it.
    const std::string element = c.outcome == JunitCase::Outcome::Failed ? "failure" : "error";
    out.append("      <")
        .append(element)
        .append(" message=\"")
        .append(common::xml_text(c.message))
        .append("\">");
    out.append(common::xml_text(c.message)).append("\nlast lines on USART3:");
    for (const std::string& line : c.last_lines) out.append("\n").append(common::xml_text(line));
    if (c.last_lines.empty()) out.append(" none");
    out.append("</").append(element).append(">\n");
  }
  if (c.output) out += system_out(report);
  return out + "    </testcase>\n";
}

// The cases of one script: its steps, then the texts it must never see.
class ScriptCases {
 public:
  // Keeps references only, so the script run and the ending must outlive this object.
  ScriptCases(const ScriptRun& run, const RunEnding& ending) : run_(run), ending_(ending) {}

  void add_to(std::vector<JunitCase>& cases) const {
    const std::vector<board::Step>& steps = run_.script.steps;
    // Also the index of the step under way, if there is one left. Without progress it is 0, so the
    // first step counts as the one the run ended in.
    const std::size_t finished = run_.progress ? run_.progress->finished.size() : 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      JunitCase& c = cases.emplace_back();
      c.name =
          run_.script.name + ": step " + std::to_string(k + 1) + ", " + board::step_name(steps[k].action);
      if (steps[k].source.line != 0) c.name += " (line " + std::to_string(steps[k].source.line) + ")";
      // A step starts when the one before it finished, the first at 0. With steps finished at 100
      // and 250 and the run ended at 400, the third spans 250 to 400. The test k > finished comes
      // before the lookup and keeps it inside the list, and a null progress from being read.
      const board::Ticks from = k == 0 || k > finished ? 0 : run_.progress->finished[k - 1];
      if (k < finished) {
        c.wall_seconds = share(from, run_.progress->finished[k]);
      } else if (k == finished) {
        c.wall_seconds = share(from, ending_.ended);
        under_way(c);
      } else {
        skip(c, "not begun: the run ended at an earlier step");
      }
    }
    // With a single text, a fail-serial failure must be about it; with several, the end of the
    // failure's reason tells which one was seen.
    for (const std::string& text : run_.script.fail_serial) {
      JunitCase& c = cases.emplace_back();
      c.name = run_.script.name + ": never " + common::quoted(text);
      // A watch beside the steps: no time of its own, so that the cases' times add up to the run's.
      if (failed_by_text() && (run_.script.fail_serial.size() == 1 ||
                               (*ending_.script_failure)->reason.ends_with(common::quoted(text))))
        fail(c, JunitCase::Outcome::Failed);
    }
  }

 private:
  // The step the run ended in: it failed there, broke there, or ended before the step was done.
  void under_way(JunitCase& c) const {
    // The order matters: no failure means the step was merely cut short, and a broken run is an
    // error whatever the scripts say. Only then is it asked whether the failed expectation belongs
    // to another script or to a forbidden text. A failure without any script failure is put on
    // this step.
    if (ending_.failure.empty()) return skip(c, "not finished when the run ended");
    if (ending_.broken) return fail(c, JunitCase::Outcome::Error);
    const bool failed_elsewhere =
        ending_.script_failure && *ending_.script_failure && (!failed_here() || failed_by_text());
    if (failed_elsewhere) return skip(c, "not finished: the run stopped at another expectation");
    fail(c, JunitCase::Outcome::Failed);
  }
  // Both the pointer and the optional it points to may be empty, so both are tested before the
  // script's name is compared.
  bool failed_here() const {
    return ending_.script_failure && *ending_.script_failure &&
           (*ending_.script_failure)->script == run_.script.name;
  }
  bool failed_by_text() const { return failed_here() && (*ending_.script_failure)->step == "fail-serial"; }
  void fail(JunitCase& c, JunitCase::Outcome outcome) const {
    c.outcome = outcome;
    c.message = ending_.failure;
    // The script's own failure brings the lines kept with it; other failures take those from the
    // run's end.
    c.last_lines = failed_here() ? (*ending_.script_failure)->last_lines : ending_.last_lines;
  }
  static void skip(JunitCase& c, const char* why) {
    c.outcome = JunitCase::Outcome::Skipped;
    c.message = why;
  }
  // The run's wall seconds in proportion to the virtual time from `from` to `to`.
  double share(board::Ticks from, board::Ticks to) const {
    // Avoids dividing by zero and gives no negative times. For example, 3 wall seconds over 400
    // ticks give a step from 100 to 250 a share of 1.125 seconds.
    if (ending_.ended == 0 || to <= from) return 0;
    return ending_.wall_seconds * static_cast<double>(to - from) / static_cast<double>(ending_.ended);
  }

  const ScriptRun& run_;
  const RunEnding& ending_;
};

}  // namespace

std::string junit_xml(const JunitReport& report) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites name=\"" + common::xml_text(report.program) + "\" " + counts(report) + ">\n";
  out += "  <testsuite name=\"" + common::xml_text(report.classname) + "\" " + counts(report) +
         " timestamp=\"" + timestamp(report.started) + "\" hostname=\"" + common::xml_text(report.hostname) +
         "\">\n";
  out += "    <properties>\n      <property name=\"virtual-seconds\" value=\"" +
         seconds(report.virtual_seconds) + "\"/>\n    </properties>\n";
  for (const JunitCase& c : report.cases) out += test_case(report, c);
  return out + "  </testsuite>\n</testsuites>\n";
}

std::vector<JunitCase> junit_cases(const std::string& program, const std::vector<ScriptRun>& scripts,
                                   const RunEnding& ending) {
  std::vector<JunitCase> cases;
  for (const ScriptRun& run : scripts) ScriptCases(run, ending).add_to(cases);
  const auto carries = [](const JunitCase& c) {
    return c.outcome == JunitCase::Outcome::Failed || c.outcome == JunitCase::Outcome::Error;
  };
  // Makes sure a failure is always reported, for instance one that came after every step had
  // finished. It also leaves the list with at least one case, which front() below needs.
  if (cases.empty() || (!ending.failure.empty() && std::none_of(cases.begin(), cases.end(), carries))) {
    JunitCase& c = cases.emplace_back();
    c.name = program + " run";
    c.wall_seconds = ending.wall_seconds;
    if (!ending.failure.empty()) {
      c.outcome = ending.broken ? JunitCase::Outcome::Error : JunitCase::Outcome::Failed;
      c.message = ending.failure;
      c.last_lines = ending.last_lines;
    }
  }
  // The run's output with each case that did not pass, or with the first.
  bool shown = false;
  // The assignment stands left of the ||, so that each case gets its flag even after one has been
  // shown.
  for (JunitCase& c : cases) shown = (c.output = carries(c)) || shown;
  if (!shown) cases.front().output = true;
  return cases;
}

std::string junit_classname(const std::string& program, const std::string& scenario_file) {
  if (scenario_file.empty()) return program;
  // stem() drops only the last extension: "a.b.yaml" gives "a.b", which becomes "a_b".
  std::string scenario = std::filesystem::path(scenario_file).stem().string();
  std::replace(scenario.begin(), scenario.end(), '.', '_');
  return program + "." + scenario;
}

// Walks back from the end and inserts each line at the front, which keeps their order.
// "a\r\nb\r\n" with a count of 1 gives "b".
std::vector<std::string> last_lines(std::string_view serial, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t end = serial.size();
  // A closing newline ends the last line; it does not begin an empty one.
  if (end > 0 && serial[end - 1] == '\n') --end;
  while (lines.size() < count && end > 0) {
    // Searches from the character before end, which the loop's end > 0 keeps from wrapping below
    // zero.
    const std::size_t newline = serial.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = serial.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace(lines.begin(), line);
    if (newline == std::string_view::npos) break;
    // The newline found closes the line before this one, so the next pass stops short of it.
    end = newline;
  }
  return lines;
}

}  // namespace apps
