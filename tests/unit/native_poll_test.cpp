// The native run's fast path for polls (host/native.cpp) against its reference: waits on a shared word
// made in the shapes where a poll is like the one before it but must not be passed with it. Both ways
// the waits must end at the same virtual time, the board's next event far off (a stop 1 ms on).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "board/board.h"
#include "host/native.h"
#include "host/register.h"

namespace {

struct PollCase {
  const char* name;
  std::function<void(const host::Shared<std::uint32_t>& word)> waits;  // on a word that holds 7
};
void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

const PollCase kCases[] = {
    // The poll of the second wait is the first one's again, but that one's wait ended.
    {"a_wait_that_ends_at_once_twice",
     [](const host::Shared<std::uint32_t>& word) {
       while (word < 5u) {
       }
       while (word < 5u) {
       }
     }},
    // The poll after one whose wait went on is of the same word, against a bound the word passed.
    {"a_second_bound_the_word_has_passed",
     [](const host::Shared<std::uint32_t>& word) {
       while (word < 9u && word < 5u) {
       }
     }},
    // Polls alike whose wait goes on, until the time runs out: passed at once, to the same end.
    {"a_wait_that_goes_on",
     [](const host::Shared<std::uint32_t>& word) {
       while (word < 9u) {
       }
     }},
};

// Where the waits end (or the stop, if they do not) and why the run stopped.
std::pair<board::Ticks, std::string> run(const PollCase& c, host::Execution execution) {
  board::Board board;
  board.stop_at(board::ms(1));
  const host::Shared<std::uint32_t> word{7};
  const std::string stop = host::run(
      board, [&] { c.waits(word); }, execution);
  return {board.now(), stop};
}

class NativePoll : public ::testing::TestWithParam<PollCase> {};

TEST_P(NativePoll, EndsWhereThePollsOneByOneEnd) {
  EXPECT_EQ(run(GetParam(), host::Execution::Fast), run(GetParam(), host::Execution::Reference));
}

INSTANTIATE_TEST_SUITE_P(, NativePoll, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PollCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
