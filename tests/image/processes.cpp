/*
 * Answers questions about the processes below a given one, or left to this one, from a snapshot of
 * /proc taken anew for each call. Ancestry is found by climbing parent pids within that snapshot.
 * The set behind live() holds the programs started and not yet waited for, which strays() must not
 * report, so started() and waited_for() have to be called in pairs.
 */
#include "tests/image/processes.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace image_test {

namespace {

struct Entry {
  std::string name;
  int parent = 0;
  char state = '?';
};

// pid -> parent and state, from /proc/PID/stat ("pid (comm) state ppid ..."; comm may hold spaces).
std::map<int, Entry> process_table() {
  std::map<int, Entry> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(stat, line)) continue;
    // The last ')' is taken because the name may hold one too: in "12 (a) b) S 1" the state is S.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    Entry e;
    const std::size_t open = line.find('(');
    e.name = line.substr(open + 1, close - open - 1);
    rest >> e.state >> e.parent;
    table[std::stoi(name)] = e;
  }
  return table;
}

std::set<int>& live() {
  static std::set<int> pids;
  return pids;
}

// Climbs until it meets `pid`, or 1 or 0 at the top; a parent missing from the table counts as 0.
// A process is not below itself.
bool below(const std::map<int, Entry>& table, const Entry& e, int pid) {
  int up = e.parent;
  while (up > 1 && up != pid) {
    auto above = table.find(up);
    up = above == table.end() ? 0 : above->second.parent;
  }
  return up == pid;
}

}  // namespace

Descendants descendants_of(int pid) {
  const std::map<int, Entry> table = process_table();
  Descendants found;
  for (const auto& [p, e] : table) {
    if (below(table, e, pid)) (e.state == 'Z' ? found.zombies : found.alive) += 1;
  }
  return found;
}

int running_descendant(int pid) {
  const std::map<int, Entry> table = process_table();
  for (const auto& [p, e] : table) {
    if (e.state == 'R' && below(table, e, pid)) return p;
  }
  return 0;
}

void take_in_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

int descendant_named(int pid, const std::string& name) {
  const std::map<int, Entry> table = process_table();
  for (const auto& [p, e] : table) {
    if (e.name == name.substr(0, 15) && below(table, e, pid)) return p;
  }
  return 0;
}

std::vector<int> strays(const std::string& name) {
  std::vector<int> found;
  for (const auto& [p, e] : process_table()) {
    if (e.parent != ::getpid() || e.name != name.substr(0, 15) || live().contains(p)) continue;
    found.push_back(p);
    // Collecting an ended stray removes it, so the next call does not report it again; one still
    // alive is reported each time.
    if (e.state == 'Z') ::waitpid(p, nullptr, WNOHANG);
  }
  return found;
}

void started(int pid) { live().insert(pid); }
void waited_for(int pid) { live().erase(pid); }

}  // namespace image_test
