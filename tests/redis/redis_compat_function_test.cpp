// FUNCTION and FCALL against Debian's redis-server (compat.h tables):
// library loading and its errors, calls and their flags, listing, and
// FUNCTION DUMP payloads restored across the two servers both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// The code travels as one argument, newlines included. There is no REPLACE, so loading a library
// name that is already taken is an error, which the tables provoke on purpose by loading kLibX
// twice.
std::vector<std::string> Load(const std::string& code) { return {"FUNCTION", "LOAD", code}; }

// A library "z" whose body is code: most loading errors.
std::vector<std::string> LoadZ(const std::string& code) { return Load("#!lua name=z\n" + code); }

// Uses the positional form of register_function, which leaves no room for flags. The restore test
// also loads this library on both sides to make a name collision.
const char* const kLibX =
    "#!lua name=x\n"
    "redis.register_function('get1', function(keys, args) return redis.call('get', keys[1]) end)\n";
// Uses the named-argument form, the one that can carry flags and a description. The no-writes flag
// is what lets FCALL_RO run echo, while put in kLibW has no such flag and is refused there.
const char* const kLibY =
    "#!lua name=y\n"
    "redis.register_function{function_name='echo', callback=function(keys, args) return args end,\n"
    "  flags={'no-writes'}, description='gives its arguments back'}\n";
// One function for each behaviour of a call. sneak declares no-writes and then tries to write; pc
// gets the error of INCR back as a value, where redis.call would raise it; globals reads KEYS,
// which EVAL scripts have but functions do not. shape shows how arguments are split: with 2 keys,
// k1 k2 a1 a2 a3 gives 2, 3, "k1", "a2".
const char* const kLibW =
    "#!lua name=w\n"
    "redis.register_function('boom', function() error('boom') end)\n"
    "redis.register_function('put', function(k, a) return redis.call('set', k[1], a[1]) end)\n"
    "redis.register_function{function_name='sneak', flags={'no-writes'},\n"
    "  callback=function(k) return redis.call('set', k[1], 1) end}\n"
    "redis.register_function('shape', function(k, a) return {#k, #a, k[1], a[2]} end)\n"
    "redis.register_function('globals', function() return KEYS end)\n"
    "redis.register_function('pc', function(k) return redis.pcall('incr', k[1]) end)\n";

TEST(RedisCompat, Functions) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // Order matters within a group. In "registering", the numeric name 1 is accepted and leaves
  // library z loaded, so z is deleted before the next LoadZ; otherwise the later loads would fail
  // because the name is taken and not because of their bodies. The closing LIST shows whether a
  // failed load left anything behind. In "calls", pc runs INCR on k after put has stored "new"
  // there, which is not a number.
  const std::vector<Group> groups = {
      {"library metadata",
       {
           {{"FUNCTION", "FLUSH"}},  // FLUSHALL keeps libraries
           {Load("return 1")},
           {Load("#!lua")},
           {Load("#!lua\n")},
           {Load("#!py name=x\n")},
           {Load("#!lua name=x foo=bar\n")},
           {Load("#!lua name=x name=y\n")},
           {Load("#!lua name=x-y\n")},
           {Load("#!lua name=\n")},
           {Load("#!lua name=x\nreturn 1")},
           {Load("#!LUA name=up\nredis.register_function('up', function() return 7 end)")},
           {{"FCALL", "UP", "0"}},
           {{"FUNCTION", "LOAD"}},
           {{"FUNCTION", "LOAD", "bogus", kLibX}},
       }},
      {"registering",
       {
           {{"FUNCTION", "FLUSH"}},  // FLUSHALL keeps libraries
           {LoadZ("redis.register_function('a', 1)")},
           {LoadZ("redis.register_function(1, function() return 1 end)")},
           {{"FCALL", "1", "0"}},
           {{"FUNCTION", "DELETE", "z"}},
           {LoadZ("redis.register_function('a')")},
           {LoadZ("redis.register_function()")},
           {LoadZ("redis.register_function('a', function() end, 3)")},
           {LoadZ("redis.register_function('a-b', function() end)")},
           {LoadZ("redis.register_function({})")},
           {LoadZ("redis.register_function{function_name='a'}")},
           {LoadZ("redis.register_function{function_name='a', callback=2}")},
           {LoadZ("redis.register_function{function_name='a', callback=function() end, xx=1}")},
           {LoadZ("redis.register_function{function_name='a', callback=function() end, flags={'bogus'}}")},
           {LoadZ("redis.register_function{function_name='a', callback=function() end, flags='no-writes'}")},
           {LoadZ("redis.register_function{function_name='a', callback=function() end, description=1}")},
           {LoadZ("redis.register_function('a', function() end) redis.register_function('a', function() end)")},
           {LoadZ("redis.call('ping')")},
           {LoadZ("x = 1")},
           {LoadZ("error('bad')")},
           {LoadZ("redis.register_function('a', function() end")},
           {LoadZ("local t = nosuch")},
           {{"FUNCTION", "LIST"}, Check::kSorted},
       }},
      {"calls",
       {
           {{"FUNCTION", "FLUSH"}},  // FLUSHALL keeps libraries
           {Load(kLibX)},
           {Load(kLibX)},
           {{"FUNCTION", "LOAD", "REPLACE", kLibX}},
           {Load("#!lua name=clash\nredis.register_function('get1', function() end)")},
           {Load(kLibY)},
           {Load(kLibW)},
           {{"SET", "k", "v"}},
           {{"FCALL", "get1", "1", "k"}},
           {{"FCALL", "echo", "0", "a", "b"}},
           {{"FCALL_RO", "echo", "0", "a"}},
           {{"FCALL", "put", "1", "k", "new"}},
           {{"GET", "k"}},
           {{"FCALL_RO", "put", "1", "k", "x"}},
           {{"FCALL", "sneak", "1", "k"}},
           {{"FCALL_RO", "sneak", "1", "k"}},
           {{"FCALL", "boom", "0"}},
           {{"FCALL", "shape", "2", "k1", "k2", "a1", "a2", "a3"}},
           {{"FCALL", "globals", "0"}},
           {{"FCALL", "pc", "1", "k"}},
           {{"FCALL", "nope", "0"}},
           {{"FCALL", "get1", "x"}},
           {{"FCALL", "get1", "-1"}},
           {{"FCALL", "get1", "3", "k"}},
           {{"FCALL"}},
           {{"MULTI"}},
           {{"FCALL", "put", "1", "k", "in-exec"}},
           {{"EXEC"}},
           {{"GET", "k"}},
           {{"FUNCTION", "DELETE", "w"}},
           {{"FUNCTION", "DELETE", "w"}},
           {{"FCALL", "put", "1", "k", "gone"}},
       }},
      {"listing",
       {
           {{"FUNCTION", "FLUSH"}},  // FLUSHALL keeps libraries
           {Load(kLibX)},
           {Load(kLibY)},
           {{"FUNCTION", "LIST"}, Check::kSorted},
           {{"FUNCTION", "LIST", "WITHCODE"}, Check::kSorted},
           {{"FUNCTION", "LIST", "LIBRARYNAME", "y*"}},
           {{"FUNCTION", "LIST", "libraryname", "?", "withcode"}, Check::kSorted},
           {{"FUNCTION", "LIST", "LIBRARYNAME", "nothing"}},
           {{"FUNCTION", "LIST", "LIBRARYNAME"}},
           {{"FUNCTION", "LIST", "LIBRARYNAME", "a", "LIBRARYNAME", "b"}},
           {{"FUNCTION", "LIST", "bogus"}},
           {{"FUNCTION", "STATS"}},
           {{"FUNCTION", "STATS", "x"}},
           {{"FUNCTION", "KILL"}},
           {{"FUNCTION", "FLUSH", "bogus"}},
           {{"FUNCTION", "FLUSH", "ASYNC"}},
           {{"FUNCTION", "LIST"}},
           {{"FUNCTION", "STATS"}},
           {{"FUNCTION", "RESTORE", "junk"}},
           {{"FUNCTION", "RESTORE", "junk", "bogus"}},
           {{"FUNCTION", "DUMP"}},
       }},
  };
  RunGroups(agent.port(), redis.port(), groups);
}

// Fetches a bulk reply as raw bytes. Calling the Conn gives a rendered form, with quotes around
// strings, that could not be sent back as a payload. On any other reply, or none, it returns ""
// and puts the reason in *why, so callers check for empty before using the result.
std::string Bulk(Conn& c, const std::vector<std::string>& cmd, std::string* why) {
  ReplyPtr r = Command(c.get(), cmd);
  if (!r || r->type != REDIS_REPLY_STRING) {
    *why = r ? Show(r.get()) : "no reply";
    return "";
  }
  // The explicit length keeps NUL bytes, which a binary payload can hold.
  return std::string(r->str, r->len);
}

TEST(RedisFunctions, DumpRestoresAcrossServers) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  Conn a(agent.port()), r(redis.port());
  ASSERT_TRUE(a.ok() && r.ok());
  // Holds references, so copying a Way in the loop opens no connection; a and r must outlive it.
  struct Way {
    const char* name;
    Conn& from;
    Conn& to;
  };
  // A long library, so that its code is compressed in the payload.
  std::string long_lib = "#!lua name=long\n";
  // Function f<i> returns i, so a reply shows both that the function exists and that its own body
  // came through.
  for (int i = 0; i < 40; i++)
    long_lib += "redis.register_function('f" + std::to_string(i) + "', function(k, a) return " +
                std::to_string(i) + " end)\n";
  for (Way w : {Way{"agent to redis-server", a, r}, Way{"redis-server to agent", r, a}}) {
    SCOPED_TRACE(w.name);
    // Clears both servers, since the previous direction left libraries on each. The payload must
    // hold just x and long, and the target must start with neither.
    for (Conn* c : {&a, &r}) ASSERT_EQ((*c)({"FUNCTION", "FLUSH"}), "+OK");
    ASSERT_EQ(w.from(Load(kLibX)), "\"x\"");
    ASSERT_EQ(w.from(Load(long_lib)), "\"long\"");
    std::string why;
    std::string payload = Bulk(w.from, {"FUNCTION", "DUMP"}, &why);
    ASSERT_FALSE(payload.empty()) << why;
    // Puts x on the target before the restore, so that one of the payload's two libraries collides
    // and the other does not.
    ASSERT_EQ(w.to(Load(kLibX)), "\"x\"");
    // APPEND (the default) refuses a library that exists, and keeps all.
    EXPECT_EQ(w.to({"FUNCTION", "RESTORE", payload}), "-ERR Library x already exists");
    // long did not collide, yet it must be absent too: a refused restore adds none of the
    // payload's libraries.
    EXPECT_EQ(w.to({"FCALL", "f39", "0"}), "-ERR Function not found");
    EXPECT_EQ(w.to({"FUNCTION", "RESTORE", payload, "REPLACE"}), "+OK");
    EXPECT_EQ(w.to({"FCALL", "f39", "0"}), ":39");
    // With FLUSH the existing libraries go first, so x and long, both present by now, cause no
    // collision.
    EXPECT_EQ(w.to({"FUNCTION", "RESTORE", payload, "FLUSH"}), "+OK");
    for (int i = 0; i < 40; i++) EXPECT_EQ(w.to({"FCALL", "f" + std::to_string(i), "0"}), ":" + std::to_string(i));
    // Asking for x alone keeps the order in which libraries are listed out of the comparison.
    EXPECT_EQ(w.to({"FUNCTION", "LIST", "LIBRARYNAME", "x", "WITHCODE"}),
              w.from({"FUNCTION", "LIST", "LIBRARYNAME", "x", "WITHCODE"}));
    EXPECT_EQ(w.to({"SET", "k", "v"}), "+OK");
    EXPECT_EQ(w.to({"FCALL", "get1", "1", "k"}), "\"v\"");
    // A damaged payload changes nothing.
    std::string bad = payload;
    // One flipped bit in the middle is enough to make the checksum at the payload's end disagree.
    bad[bad.size() / 2] ^= 1;
    EXPECT_EQ(w.to({"FUNCTION", "RESTORE", bad, "FLUSH"}), "-ERR DUMP payload version or checksum are wrong");
    // The damaged payload was sent with FLUSH, so f7 still answering shows that the checksum was
    // tested before the old libraries were dropped.
    EXPECT_EQ(w.to({"FCALL", "f7", "0"}), ":7");
  }
}

// What a server answers about a function, then an EVAL script, past the
// time limit: BUSY naming the right KILL, FUNCTION STATS, and the kills.
std::vector<std::string> BusyTranscript(int port) {
  std::vector<std::string> out;
  // Two connections are needed: runner waits for the reply of the endless call while other asks
  // questions and sends the kills.
  RawConn runner(port), other(port);
  auto show = [&](const std::vector<std::string>& cmd) {
    // The running time is the one figure that differs.
    out.push_back(std::regex_replace(other(cmd), std::regex("\"duration_ms\", :[0-9]+"), "\"duration_ms\", :N"));
  };
  show({"FUNCTION", "LOAD", "REPLACE",
        "#!lua name=spin\nredis.register_function('spin', function() local i = 0 while true do i = i + 1 end end)"});
  // Send does not wait for the reply, which is read further down once the function has been
  // killed.
  runner.Send({"FCALL", "spin", "0"});
  // Redis starts to answer BUSY after 5000 ms by default; the extra 600 ms is margin.
  std::this_thread::sleep_for(std::chrono::milliseconds(5600));
  show({"GET", "x"});
  // The wrong kill for a function. It must leave spin running, or the STATS that follow would have
  // nothing to show.
  show({"SCRIPT", "KILL"});
  // This is the fourth entry, ours[3] in the test below, so adding a show before it means changing
  // that index.
  show({"FUNCTION", "STATS"});
  show({"FUNCTION", "KILL"});
  // Takes the killed call's reply off the connection; left there, it would be read as the reply to
  // the EVAL below.
  out.push_back(runner.Read());
  show({"FUNCTION", "STATS"});
  show({"FUNCTION", "KILL"});
  // The same again with roles exchanged: now FUNCTION KILL is the wrong kill and SCRIPT KILL the
  // right one. The loop writes nothing, which matters because Redis refuses to kill a script that
  // has written.
  runner.Send({"EVAL", "local i = 0 while true do i = i + 1 end", "0"});
  std::this_thread::sleep_for(std::chrono::milliseconds(5600));
  show({"GET", "x"});
  show({"FUNCTION", "STATS"});
  show({"FUNCTION", "KILL"});
  show({"SCRIPT", "KILL"});
  std::string killed = runner.Read();
  // The script is named by its SHA1 on both; only the prefix is compared.
  out.push_back(killed.substr(0, killed.find(" script: ")));
  // An ordinary write shows that the server is out of the busy state.
  show({"SET", "x", "1"});
  return out;
}

TEST(RedisFunctions, TimeLimitBusyStatsAndKillAsRedisServer) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  std::vector<std::string> theirs;
  // A transcript sleeps for 11.2 seconds, so the two run side by side. theirs is written by the
  // thread and may be read only after join. No ASSERT may stand between here and the join, since
  // returning with a joinable thread ends the process.
  std::thread peer([&] { theirs = BusyTranscript(redis.port()); });
  std::vector<std::string> ours = BusyTranscript(agent.port());
  peer.join();
  EXPECT_EQ(ours, theirs);
  ASSERT_GE(ours.size(), 4u);
  // Equal transcripts alone could be two equal errors; this checks that STATS really named the
  // running function.
  EXPECT_NE(ours[3].find("\"name\", \"spin\""), std::string::npos) << ours[3];
}

}  // namespace
}  // namespace vorn::testing
