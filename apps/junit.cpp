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
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

std::string counts(const JunitReport& report) {
  auto count = [&](JunitCase::Outcome outcome) {
    return std::to_string(std::count_if(report.cases.begin(), report.cases.end(),
                                        [&](const JunitCase& c) { return c.outcome == outcome; }));
  };
  return "tests=\"" + std::to_string(report.cases.size()) + "\" failures=\"" +
         count(JunitCase::Outcome::Failed) + "\" errors=\"" + count(JunitCase::Outcome::Error) +
         "\" skipped=\"0\" time=\"" + seconds(report.wall_seconds) + "\"";
}

std::string system_out(const JunitReport& report) {
  std::string text;
  if (report.serial_bytes > report.serial.size()) {
    text += "[USART3 sent " + std::to_string(report.serial_bytes) + " bytes; the last " +
            std::to_string(report.serial.size()) + " follow]\n";
  }
  text += report.serial;
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const auto& [what, path] : report.files) text += what + ": " + path + "\n";
  for (const std::string& path : report.attachments) text += "[[ATTACHMENT|" + path + "]]\n";
  return "      <system-out>" + common::xml_text(text) + "</system-out>\n";
}

std::string test_case(const JunitReport& report, const JunitCase& c) {
  std::string out = "    <testcase name=\"" + common::xml_text(c.name) + "\" classname=\"" +
                    common::xml_text(report.classname) + "\" time=\"" + seconds(report.wall_seconds) +
                    "\">\n";
  if (c.outcome != JunitCase::Outcome::Passed) {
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
  return out + system_out(report) + "    </testcase>\n";
}

}  // namespace

std::string junit_xml(const JunitReport& report) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites name=\"" + common::xml_text(report.suite) + "\" " + counts(report) + ">\n";
  out += "  <testsuite name=\"" + common::xml_text(report.suite) + "\" " + counts(report) + " timestamp=\"" +
         timestamp(report.started) + "\" hostname=\"" + common::xml_text(report.hostname) + "\">\n";
  out += "    <properties>\n      <property name=\"virtual-seconds\" value=\"" +
         seconds(report.virtual_seconds) + "\"/>\n    </properties>\n";
  for (const JunitCase& c : report.cases) out += test_case(report, c);
  return out + "  </testsuite>\n</testsuites>\n";
}

std::string junit_classname(const std::string& program, const std::string& scenario_file) {
  if (scenario_file.empty()) return program;
  std::string scenario = std::filesystem::path(scenario_file).stem().string();
  std::replace(scenario.begin(), scenario.end(), '.', '_');
  return program + "." + scenario;
}

std::vector<std::string> last_lines(std::string_view serial, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t end = serial.size();
  if (end > 0 && serial[end - 1] == '\n') --end;
  while (lines.size() < count && end > 0) {
    const std::size_t newline = serial.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = serial.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace(lines.begin(), line);
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  return lines;
}

}  // namespace apps
