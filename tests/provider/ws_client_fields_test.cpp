// The rules a response to the client's extended CONNECT must pass, field by
// field and at the end of its headers, on a client record with no network.
// vn-sanitize: address thread
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ws_client.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The record's state after the last response: sticky is 0 while no rule has been broken and -13 in
// each refused row. ended stands apart from the verdict: a 200 that also ends the stream is
// refused, yet leaves it true.
struct Outcome {
  int32_t sticky;
  bool established, ended;
};

// One response's fields, then the end of its headers.
Outcome respond(const char* offered, const std::vector<std::pair<Fields, bool>>& responses) {
  // One record takes all responses of a row, so what an interim response leaves behind meets the
  // final one; a new record per row keeps the rows independent.
  auto c = std::make_unique<vh_ws_client>();
  // Null means that no subprotocol was offered, in which case an echo from the server is itself a
  // reason to refuse.
  c->options.subprotocol = offered;
  for (const auto& [fields, end] : responses) {
    for (const auto& [name, value] : fields)
      vh_ws_field(c.get(), reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                  reinterpret_cast<const uint8_t*>(value.data()), value.size());
    // Some rules can be judged only here, such as a missing echo, since no field call reports an
    // absence. The flag says whether the stream ends with these headers.
    vh_ws_head(c.get(), end);
  }
  return {c->sticky, c->established, c->ended};
}

}  // namespace

TEST(WsClientFields, ResponseRulesTable) {
  const Fields ok = {{":status", "200"}};
  struct Case {
    const char* name;
    const char* offered;
    // Responses in order of arrival, each with its end-of-stream flag. In the size row the value
    // alone is 65536 bytes, so the names and the status take the total past the limit. In the row
    // with the echo on a 101, the 200 that follows brings none and is refused: an echo does not
    // carry over from an interim response.
    std::vector<std::pair<Fields, bool>> responses;
    Outcome outcome;
  } cases[] = {
      {"200 establishes", nullptr, {{ok, false}}, {0, true, false}},
      {"204 establishes", nullptr, {{{{":status", "204"}}, false}}, {0, true, false}},
      {"200 with end of stream", nullptr, {{ok, true}}, {-13, false, true}},
      {"403", nullptr, {{{{":status", "403"}}, false}}, {-13, false, false}},
      {"301", nullptr, {{{{":status", "301"}}, false}}, {-13, false, false}},
      {"interim then 200", nullptr, {{{{":status", "100"}}, false}, {ok, false}}, {0, true, false}},
      {"two interims then 200",
       nullptr,
       {{{{":status", "103"}}, false}, {{{":status", "100"}}, false}, {ok, false}},
       {0, true, false}},
      {"status twice in one response",
       nullptr,
       {{{{":status", "200"}, {":status", "200"}}, false}},
       {-13, false, false}},
      {"status of two characters", nullptr, {{{{":status", "20"}}, false}}, {-13, false, false}},
      {"status 600", nullptr, {{{{":status", "600"}}, false}}, {-13, false, false}},
      {"status with a letter", nullptr, {{{{":status", "2x0"}}, false}}, {-13, false, false}},
      {"extensions", nullptr, {{{{":status", "200"}, {"sec-websocket-extensions", "x"}}, false}}, {-13, false, false}},
      {"echo of the offer",
       "chat",
       {{{{":status", "200"}, {"sec-websocket-protocol", "chat"}}, false}},
       {0, true, false}},
      {"echo missing", "chat", {{ok, false}}, {-13, false, false}},
      {"echo different",
       "chat",
       {{{{":status", "200"}, {"sec-websocket-protocol", "cha"}}, false}},
       {-13, false, false}},
      {"echo twice",
       "chat",
       {{{{":status", "200"}, {"sec-websocket-protocol", "chat"}, {"sec-websocket-protocol", "chat"}}, false}},
       {-13, false, false}},
      {"echo never offered",
       nullptr,
       {{{{":status", "200"}, {"sec-websocket-protocol", "chat"}}, false}},
       {-13, false, false}},
      {"echo on the interim only",
       "chat",
       {{{{":status", "101"}, {"sec-websocket-protocol", "chat"}}, false}, {ok, false}},
       {-13, false, false}},
      {"other fields pass", nullptr, {{{{":status", "200"}, {"server", "x"}}, false}}, {0, true, false}},
      {"headers past 65536 bytes",
       nullptr,
       {{{{":status", "200"}, {"x-big", std::string(65536, 'a')}}, false}},
       {-13, false, false}},
      {"trailers after establishment pass",
       nullptr,
       {{ok, false}, {{{"sec-websocket-extensions", "x"}}, true}},
       {0, true, true}},
  };
  for (const Case& k : cases) {
    Outcome o = respond(k.offered, k.responses);
    // Expectations rather than assertions, so that one broken row does not hide those after it.
    EXPECT_EQ(o.sticky, k.outcome.sticky) << k.name;
    EXPECT_EQ(o.established, k.outcome.established) << k.name;
    EXPECT_EQ(o.ended, k.outcome.ended) << k.name;
  }
}
