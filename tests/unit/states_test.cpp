/*
 * Compose listings, written out as text, are handed to state_from_listing and listing_has_rows,
 * and snapshot_json is compared with complete JSON strings. No container is started: the kestrune
 * entries mostly come from row(), which adds the Service field that ties an entry to this service.
 * The two listing functions are held to different rules, since the first throws on some entries it
 * cannot interpret while the second just answers whether an object is present. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "container/container.h"

namespace kestrune {
namespace {

// The fields are pasted in unescaped, so the caller passes finished JSON members: "State":"exited"
// becomes {"Service":"kestrune","State":"exited"}. An empty argument would leave a dangling comma
// and a line that does not parse.
std::string row(const std::string& fields) {
  return "{\"Service\":\"kestrune\"," + fields + "}";
}

// Health and State combine by precedence. "healthy" gives running even when State is exited;
// "starting" and "unhealthy" replace a State of running, but a restarting container stays
// restarting. An empty State, or no row for the service, gives stopped. Results are in lower case
// whatever the listing's spelling.
TEST(ServiceState, FromListing) {
  // Running and healthy on purpose: where it stands beside a kestrune row that is exited or
  // unhealthy, or stands alone, matching the wrong service would give running and fail the case.
  const std::string other = R"({"Service":"db","State":"running","Health":"healthy"})";
  struct Case {
    const char* name;
    std::string listing;
    std::string state;
  } cases[] = {
      {"running and healthy", row(R"("State":"running","Health":"healthy")"), "running"},
      {"running, no health check", row(R"("State":"running")"), "running"},
      {"running, empty health", row(R"("State":"running","Health":"")"), "running"},
      {"running, null health", row(R"("State":"running","Health":null)"), "running"},
      {"health starting", row(R"("State":"running","Health":"starting")"), "starting"},
      {"unhealthy", row(R"("State":"running","Health":"unhealthy")"), "unhealthy"},
      {"unhealthy in capitals", row(R"("State":"running","Health":"Unhealthy")"), "unhealthy"},
      {"unhealthy in one JSON array",
       "[" + other + "," + row(R"("State":"running","Health":"unhealthy")") + "]", "unhealthy"},
      {"unhealthy while restarting", row(R"("State":"restarting","Health":"unhealthy")"),
       "restarting"},
      {"capitals", row(R"("State":"RUNNING")"), "running"},
      {"healthy whatever the state", row(R"("State":"exited","Health":"healthy")"), "running"},
      {"exited", row(R"("State":"exited")"), "exited"},
      {"paused in capitals", row(R"("State":"Paused")"), "paused"},
      {"restarting", row(R"("State":"restarting","Health":"")"), "restarting"},
      {"empty state", row(R"("State":"")"), "stopped"},
      {"false and 0 count as empty", row(R"("State":false,"Health":0)"), "stopped"},
      {"no rows", "", "stopped"},
      {"blank lines only", "\n  \n", "stopped"},
      {"other services only", other + "\n" + other, "stopped"},
      {"service missing or not text",
       R"({"State":"running"})"
       "\n"
       R"({"Service":7})",
       "stopped"},
      {"unparsable lines are skipped", "garbage\n{oops\n" + row(R"("State":"exited")"), "exited"},
      {"first row of the service decides",
       other + "\n" + row(R"("State":"exited")") + "\n" + row(R"("State":"running")"), "exited"},
      {"white space around a line", "  \t" + row(R"("State":"running")") + "\r\n", "running"},
      {"one JSON array", "[" + other + "," + row(R"("State":"running")") + "]", "running"},
      {"empty array", "[]", "stopped"},
      {"non-object after the row", row(R"("State":"exited")") + "\n42", "exited"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_from_listing(c.listing), c.state) << c.name;
  }
}

// Order matters here. A line that is valid JSON but no object throws when it precedes the
// service's row, yet the table above accepts 42 after the row. Likewise a State of false counts as
// empty there, while 5 or a list throws here.
TEST(ServiceState, ListingsThatCannotBeReliedOn) {
  const char* listings[] = {
      "42\n{\"Service\":\"kestrune\",\"State\":\"running\"}",
      "\"text\"\n{\"Service\":\"kestrune\",\"State\":\"running\"}",
      "[42,{\"Service\":\"kestrune\",\"State\":\"running\"}]",
      "{\"Service\":\"kestrune\",\"State\":5}",
      "{\"Service\":\"kestrune\",\"State\":\"running\",\"Health\":true}",
      "{\"Service\":\"kestrune\",\"State\":[\"running\"]}",
  };
  for (const char* l : listings) EXPECT_THROW(state_from_listing(l), std::exception) << l;
  // Deep nesting is refused without recursing per level (it once overflowed the stack).
  EXPECT_THROW(state_from_listing(std::string(60000, '[') + std::string(60000, ']')),
               std::exception);
}

// The long line is well-formed JSON with no Service at its top level. Whether it is parsed or
// passed over, the row on the next line has to be found.
TEST(ServiceState, DeeplyNestedObjectIsAnotherServicesRow) {
  std::string deep;
  // Two rounds and the closing line would give {"a":{"a":1}}.
  for (int i = 0; i < 60000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(60000, '}');
  EXPECT_EQ(state_from_listing(deep + "\n" + row(R"("State":"exited")")), "exited");
}

// Whether Docker holds any container of the project: a row of any service, in either form.
TEST(ProductData, ListingHasRows) {
  struct Case {
    const char* name;
    std::string listing;
    bool rows;
  } cases[] = {
      {"nothing", "", false},
      {"blank lines", "\n \r\n", false},
      {"an empty array of older Compose", "[]\n", false},
      {"an exited container", row(R"("State":"exited")") + "\n", true},
      {"another service's row", R"({"Service":"db","State":"running"})", true},
      {"an array with a row", "[" + row(R"("State":"created")") + "]", true},
      {"a warning before the row", "WARN[0000] obsolete\n" + row(R"("State":"exited")"), true},
      {"text and numbers only", "WARN[0000] obsolete\n42\n\"x\"\n", false},
      {"an array of no rows", "[1, \"x\", []]", false},
      {"deep nesting", std::string(60000, '[') + std::string(60000, ']'), false},
  };
  // Only objects count as rows, so numbers, strings and nested arrays give false. Unlike the state
  // lookup, nothing in this table is expected to throw, not even the 60000 nested arrays.
  for (const auto& c : cases) EXPECT_EQ(listing_has_rows(c.listing), c.rows) << c.name;
}

// The whole text is compared, so the alphabetical key order and the absence of spaces are part of
// what is pinned.
TEST(StatusSnapshot, Json) {
  EXPECT_EQ(snapshot_json({"running", "https", "https://localhost:5009", "2.3.1", "running"}),
            R"({"engine":"running","scheme":"https","state":"running",)"
            R"("url":"https://localhost:5009","version":"2.3.1"})");
  // State and engine differ here, "stopped" against "no-access"; in the first call both are
  // "running", so swapping them would go unnoticed.
  EXPECT_EQ(snapshot_json({"stopped", "http", "http://localhost:5009", "1.0.0", "no-access"}),
            R"({"engine":"no-access","scheme":"http","state":"stopped",)"
            R"("url":"http://localhost:5009","version":"1.0.0"})");
}

}  // namespace
}  // namespace kestrune
