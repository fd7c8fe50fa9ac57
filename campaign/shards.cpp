/*
 * Writes what one part of a campaign left as a text record, reads such records back, and checks
 * that a set of them makes one whole. shard_record and read_shard share one format and must change
 * together: fixed header lines in a fixed order, one line per run, then an end line. RecordReader
 * holds the current line and its number, so that a refusal can point at it. Digests stand for the
 * program, the image and the list of runs, and check_parts compares them with those of the first
 * shard before the outcomes can be put together.
 */
#include "campaign/shards.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/files.h"
#include "common/text.h"

namespace campaign {

namespace {

constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 31;  // a million runs take some 100 MB
constexpr std::size_t kMaxDigestedFile = std::size_t{1} << 30;
constexpr const char* kFirstLine = "tempnode-campaign shard record";

// FNV-1a, 64 bits, as 16 hex digits: enough to tell builds and campaigns apart, not a security measure.
std::string digest_of(std::string_view bytes) {
  // The starting value is the digest of no bytes at all, cbf29ce484222325. For each byte the XOR
  // comes before the multiplication, which is what makes it the 1a variant.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    // Without the cast a char above 127 may be negative and would flip the hash's upper bits too,
    // giving another digest where char is signed.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// The campaign line is split at white space when read back, so an option that holds a space would
// come back as two.
std::string words(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& w : list) text += (text.empty() ? "" : " ") + w;
  return text;
}

// A line's text may hold spaces or odd bytes, and hex keeps it one field: "21.5" becomes 32312e35.
// An empty text is written as "-", since an empty field would vanish when the line is split and
// upset the field count.
std::string hex_of(const char* text) {
  const std::size_t length = strnlen(text, kLineText);
  if (length == 0) return "-";
  std::string hex;
  char pair[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(text[i]));
    hex += pair;
  }
  return hex;
}

// Reads one record line by line; each refusal names the file and the line.
class RecordReader {
 public:
  RecordReader(std::string path, const std::string& text) : path_(std::move(path)), text_(text) {}

  // Moves to the next line and splits it at white space, so fields() and line() describe the same
  // line until the next call. False means the text has ended.
  bool next() {
    if (!std::getline(text_, line_)) return false;
    ++number_;
    fields_.clear();
    std::istringstream split(line_);
    for (std::string f; split >> f;) fields_.push_back(f);
    return true;
  }
  // Returns the error for the caller to throw, with the number of the line read last.
  std::runtime_error error(const std::string& why) const {
    return std::runtime_error(path_ + ": line " + std::to_string(number_) + ": " + why);
  }
  // The rest of a "KEY: VALUE" line.
  std::string value(const std::string& key) {
    // There is no line to number here, so the message names the key that was due instead.
    if (!next()) throw std::runtime_error(path_ + ": cut short before its " + key + " line");
    const std::string prefix = key + ": ";
    if (line_.rfind(prefix, 0) != 0) throw error("not a " + key + " line: " + common::quoted(line_));
    return line_.substr(prefix.size());
  }
  // Turns the parser's InputError, which knows nothing of the record, into an error with the file
  // and line.
  std::uint64_t number(const std::string& text, std::uint64_t max, const char* what) const {
    try {
      return common::parse_whole_number(text, 0, max, what);
    } catch (const common::InputError& e) {
      throw error(e.what());
    }
  }
  const std::vector<std::string>& fields() const { return fields_; }
  const std::string& line() const { return line_; }

 private:
  std::string path_;
  std::istringstream text_;
  std::string line_;
  std::vector<std::string> fields_;
  std::size_t number_ = 0;
};

// Writes no end mark of its own: the caller must pass a zeroed text of kLineText bytes.
void read_line_text(const RecordReader& reader, const std::string& hex, char* text) {
  if (hex == "-") return;
  // At most 15 bytes, or 30 digits, are taken, which leaves the sixteenth as the closing zero.
  if (hex.size() % 2 != 0 || hex.size() / 2 >= kLineText) throw reader.error("not a line's bytes in hex");
  auto digit = [&](char c) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw reader.error("not a line's bytes in hex");
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2)
    text[i / 2] = static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
}

// "run NUMBER FINISHED FAULT LINES [AT TEXT]...".
std::pair<std::size_t, Outcome> read_run(const RecordReader& reader, std::size_t runs) {
  const std::vector<std::string>& f = reader.fields();
  if (f.size() < 5 || f[0] != "run") throw reader.error("not a run: " + common::quoted(reader.line()));
  // The zeroes matter: read_line_text relies on them to end each text, and unused lines stay
  // empty.
  Outcome out{};
  const std::size_t number = reader.number(f[1], runs - 1, "a run number");
  out.finished = static_cast<std::uint8_t>(reader.number(f[2], 1, "0 or 1"));
  out.fault = static_cast<std::uint8_t>(reader.number(f[3], 1, "0 or 1"));
  // The limit of kMaxLines keeps the loop below inside the arrays at and text.
  out.lines = static_cast<std::uint8_t>(reader.number(f[4], kMaxLines, "a number of lines"));
  // Each line adds a time and a text, so a run with two lines has 5 + 4 = 9 fields.
  if (f.size() != 5 + 2 * std::size_t{out.lines}) throw reader.error("not as many lines as it counts");
  for (std::size_t l = 0; l < out.lines; ++l) {
    out.at[l] = reader.number(f[5 + 2 * l], ~std::uint64_t{0}, "a time in ticks");
    read_line_text(reader, f[6 + 2 * l], out.text[l]);
  }
  return {number, out};
}

}  // namespace

std::string file_digest(const std::string& path) {
  return digest_of(common::read_bounded(path, kMaxDigestedFile));
}

// On Linux this link leads to the running executable, whatever name or folder it was started from.
std::string program_digest() { return file_digest("/proc/self/exe"); }

std::string runs_digest(const std::vector<Run>& runs, const std::string& ramp_file) {
  std::string all;
  for (const Run& run : runs) {
    all += std::to_string(static_cast<int>(run.engine)) + "|" + run.kind + "|" + run.phase + "|" +
           run.temperature + "|" + (run.crc_limit ? "crc" : "-") + "|" + std::to_string(run.crystal_startup);
    // A copy, since the ramp's path is replaced in it. With an empty ramp_file, find would match
    // at 0 and put RAMP before each argument, hence the test.
    for (std::string a : run.arguments) {
      if (const std::size_t at = a.find(ramp_file); !ramp_file.empty() && at != std::string::npos)
        a.replace(at, ramp_file.size(), "RAMP");
      all += "|" + a;
    }
    all += "\n";
  }
  return digest_of(all);
}

std::string shard_record(const ShardIdentity& id, unsigned jobs, double seconds,
                         const std::vector<std::size_t>& counted, const Outcome* outcomes) {
  // The image's digest goes before its path because the reader cuts at the first space, so the
  // path itself may contain spaces.
  std::ostringstream record;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1f", seconds);
  record << kFirstLine << "\n"
         << "part: " << id.part.index << "/" << id.part.count << "\n"
         << "campaign: " << words(id.campaign) << "\n"
         << "runs: " << id.runs << " " << id.runs_digest << "\n"
         << "program: " << id.program_digest << "\n"
         << "image: " << id.image_digest << " " << common::printable(id.image_path) << "\n"
         << "processes: " << jobs << "\n"
         << "seconds: " << duration << "\n";
  // read_shard expects these in rising order, from index - 1 in steps of the part count, so
  // counted must be in that order.
  for (const std::size_t i : counted) {
    const Outcome& out = outcomes[i];
    // The braces turn the one-byte counts into int; as they are, the stream would write them as
    // characters.
    record << "run " << i << " " << int{out.finished} << " " << int{out.fault} << " " << int{out.lines};
    for (std::size_t l = 0; l < out.lines; ++l) record << " " << out.at[l] << " " << hex_of(out.text[l]);
    record << "\n";
  }
  // Lets the reader tell a complete record from one cut off between two runs.
  record << "end\n";
  return record.str();
}

Shard read_shard(const std::string& dir) {
  Shard shard;
  shard.dir = dir;
  const std::string path = dir + "/" + kShardRecord;
  RecordReader reader(path, common::read_bounded(path, kMaxRecordBytes));
  if (!reader.next() || reader.line() != kFirstLine)
    throw std::runtime_error(path + ": not a shard's record");
  ShardIdentity& id = shard.identity;
  const std::string part = reader.value("part");
  const std::size_t slash = part.find('/');
  if (slash == std::string::npos) throw reader.error("not a part K/N: " + common::quoted(part));
  // The count is read first because it is the upper limit for the index: 9/8 is refused here. Zero
  // passes both calls and is caught below.
  id.part.count = static_cast<unsigned>(reader.number(part.substr(slash + 1), 1000000, "a number of parts"));
  id.part.index = static_cast<unsigned>(reader.number(part.substr(0, slash), id.part.count, "a part"));
  if (id.part.index == 0 || id.part.count == 0) throw reader.error("not a part K/N: " + common::quoted(part));
  std::istringstream campaign(reader.value("campaign"));
  for (std::string option; campaign >> option;) id.campaign.push_back(option);
  std::istringstream runs(reader.value("runs"));
  std::string count;
  runs >> count >> id.runs_digest;
  id.runs = reader.number(count, 1u << 30, "a number of runs");
  id.program_digest = reader.value("program");
  const std::string image = reader.value("image");
  id.image_digest = image.substr(0, image.find(' '));
  // Without a space there is a digest and no path.
  id.image_path = image.size() > id.image_digest.size() ? image.substr(id.image_digest.size() + 1) : "";
  shard.jobs =
      static_cast<unsigned>(reader.number(reader.value("processes"), 1u << 20, "a number of processes"));
  shard.seconds = std::strtod(reader.value("seconds").c_str(), nullptr);
  // Every run of its part, in order: run index - 1, then each count further.
  std::size_t due = id.part.index - 1;
  for (;;) {
    if (!reader.next())
      throw std::runtime_error(path +
                               ": cut short (no end line): the shard was stopped or its copy is incomplete");
    if (reader.line() == "end") break;
    auto [number, outcome] = read_run(reader, id.runs);
    // One comparison catches a run that is missing, repeated, out of order or from another part.
    // Part 3/8 must give 2, 10, 18 and so on.
    if (number != due)
      throw reader.error("run " + std::to_string(number) + " where run " + std::to_string(due) + " was due");
    shard.outcomes.emplace_back(number, outcome);
    due += id.part.count;
  }
  // After the last run, due must lie past the campaign's end. With 20 runs, part 3/8 ends with due
  // at 26; a record that stops after run 10 leaves it at 18 and is refused.
  if (due < id.runs)
    throw std::runtime_error(path + ": ends before run " + std::to_string(due) + " of its part");
  return shard;
}

// Needs at least one shard, as the first one is the measure for the others. The image's path, the
// processes and the seconds may differ between parts.
void check_parts(const std::vector<Shard>& shards) {
  const Shard& first = shards.front();
  const ShardIdentity& a = first.identity;
  std::map<unsigned, std::string> seen;
  for (const Shard& s : shards) {
    const ShardIdentity& b = s.identity;
    auto refuse = [&](const std::string& what, const std::string& theirs, const std::string& firsts) {
      return std::runtime_error(s.dir + ": " + what + " than " + first.dir + " (" + theirs + ", not " +
                                firsts + ")");
    };
    // The first difference found is the one reported. The runs come last because another campaign
    // or number of runs would show there too, with a less telling message.
    if (b.campaign != a.campaign)
      throw refuse("a shard of another campaign", words(b.campaign), words(a.campaign));
    if (b.part.count != a.part.count)
      throw refuse("a part of another number of parts", std::to_string(b.part.count),
                   std::to_string(a.part.count));
    if (b.program_digest != a.program_digest)
      throw refuse("made by another build of tempnode-campaign", "program " + b.program_digest,
                   a.program_digest);
    if (b.image_digest != a.image_digest)
      throw refuse("ran another firmware image", "image " + b.image_digest, a.image_digest);
    if (b.runs != a.runs || b.runs_digest != a.runs_digest)
      throw refuse("made other runs", std::to_string(b.runs) + " runs " + b.runs_digest,
                   std::to_string(a.runs) + " " + a.runs_digest);
    // emplace leaves an existing entry alone and returns it, which gives the message the folder
    // that brought the part first.
    if (const auto [at, fresh] = seen.emplace(b.part.index, s.dir); !fresh)
      throw std::runtime_error("part " + std::to_string(b.part.index) + " of " +
                               std::to_string(b.part.count) + " is given twice: in " + at->second +
                               " and in " + s.dir);
  }
  // read_shard has held each index between 1 and the count, so this walk finds any gap.
  for (unsigned k = 1; k <= a.part.count; ++k)
    if (!seen.count(k))
      throw std::runtime_error("part " + std::to_string(k) + " of " + std::to_string(a.part.count) +
                               " is missing: no folder given holds it");
}

}  // namespace campaign
