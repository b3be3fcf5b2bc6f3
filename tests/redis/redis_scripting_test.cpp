// Lua scripting against Debian's redis-server (compat.h tables), and what
// only the agent is asked: atomicity against concurrent clients, the time
// limit with BUSY and SCRIPT KILL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/redis/compat.h"
#include "tests/redis/peers.h"

namespace vorn::testing {
namespace {

// Runs Lua scripts through EVAL and its relatives. The first two tests send tables of scripts to
// both servers and compare the replies, so they carry no expected values. The others start only
// the agent and check invariants: threads with a connection each change shared keys, and sums and
// counts show whether a script was split by another client. Those threads record problems in
// shared atomics or under a mutex, and the main thread joins them before it judges the result. The
// last test is about timing and needs its sleeps to fall between the time limit and the script's
// end.
TEST(RedisCompat, Scripting) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // Builds EVAL, the body, then the rest, whose first element is the number of keys. The default
  // "0" means no keys and no arguments; {"1", "k1", "a1", "a2"} gives one key and two arguments.
  // Passing the count as text lets the error group send "-1" and "x" as well.
  auto eval = [](std::string body, std::vector<std::string> rest = {"0"}) {
    std::vector<std::string> cmd = {"EVAL", std::move(body)};
    cmd.insert(cmd.end(), rest.begin(), rest.end());
    return cmd;
  };
  // Lua values change on their way out: 3.99 is cut to 3, true becomes 1, false becomes nil, and
  // an array ends at its first nil, so {1, 2, {3, 'x'}, nil, 5} arrives with three elements. The
  // KEYS and ARGV script joins k1, a1 and the counts 1 and 2 to "k1a112". A status reply is a
  // table and so true in Lua, which lets the "and" go on to INCRBY and leave n at 7. The cache
  // group flushes first because EVAL caches what it runs, and digests are asked for in both letter
  // cases.
  const std::vector<Group> groups = {
      {"replies both ways",
       {
           {eval("return 1")},
           {eval("return 3.99")},
           {eval("return 'x'")},
           {eval("return true")},
           {eval("return false")},
           {eval("return nil")},
           {eval("return {1, 2, {3, 'x'}, nil, 5}")},
           {eval("return {1, {err='E1 in'}, 3}")},
           {eval("return {ok='fine'}")},
           {eval("return {err='x y'}")},
           {eval("return redis.status_reply('FINE')")},
           {eval("return redis.error_reply('MY err')")},
           {eval("return redis.error_reply('noprefix')")},
           {eval("return redis.error_reply('-MY err')")},
           {eval("return redis.sha1hex('abc')")},
           {eval("return KEYS[1] .. ARGV[1] .. #KEYS .. #ARGV", {"1", "k1", "a1", "a2"})},
           {{"SET", "s", "x"}},
           {{"RPUSH", "l", "a", "b"}},
           {eval("return redis.call('get', 's')")},
           {eval("return redis.call('get', 'nokey')")},
           {eval("return redis.call('lrange', 'l', 0, -1)")},
           {eval("return redis.call('ping')")},
           {eval("return type(redis.call('ping'))")},
           {eval("return redis.call('ping')['ok']")},
           {eval("return redis.call('incr', 's')")},
           {eval("return redis.pcall('incr', 's')")},
           {eval("return redis.pcall('nosuch')")},
           {eval("return redis.call('nosuch')")},
           {eval("return redis.call('get')")},
           {eval("return redis.call()")},
           {eval("return redis.call({})")},
           {eval("return redis.call('subscribe', 'x')")},
           {eval("return redis.call('blpop', 'l', 0)")},
           {eval("return redis.call('set', 'n', 5) and redis.call('incrby', 'n', 2)")},
           {{"GET", "n"}},
           {eval("return cjson.encode({a=1})")},
           {eval("return cjson.decode('[1,2,3]')[2]")},
           {eval("return bit.band(7, 3)")},
           {eval("return bit.bxor(5, 1)")},
           {eval("redis.log(redis.LOG_WARNING, 'from a test') return 1")},
       }},
      {"errors and the sandbox",
       {
           {eval("return 1 +")},
           {eval("error('x')")},
           {eval("error({err='MINE bad'})")},
           {eval("return 'x' .. nil")},
           {eval("return os")},
           {eval("return loadfile")},
           {eval("return dofile")},
           {eval("return io")},
           {eval("x = 5")},
           {eval("return 1", {"-1"})},
           {eval("return 1", {"2", "a"})},
           {eval("return 1", {"x"})},
           {{"EVAL_RO", "return redis.call('set', 'a', '1')", "0"}},
           {{"EVAL_RO", "return redis.call('get', 'a')", "0"}},
           {{"EVALSHA", "abc", "0"}},
       }},
      {"the cache",
       {
           {{"SCRIPT", "FLUSH"}},
           {{"SCRIPT", "EXISTS", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "abc"}},
           {{"SCRIPT", "LOAD", "return 1"}},
           {{"SCRIPT", "EXISTS", "E0E1F9FABFC9D4800C877A703B823AC0578FF8DB"}},
           {{"EVALSHA", "E0E1F9FABFC9D4800C877A703B823AC0578FF8DB", "0"}},
           {{"EVALSHA_RO", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "0"}},
           {{"SCRIPT", "LOAD", "return +"}},
           {{"SCRIPT", "FLUSH", "ASYNC"}},
           {{"SCRIPT", "FLUSH", "X"}},
           {{"EVALSHA", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "0"}},
           {{"SCRIPT", "KILL"}},
           {{"MULTI"}},
           {eval("return redis.call('incr', 'm')")},
           {{"EXEC"}},
       }},
  };
  // The groups share one pair of servers, so scripts cached by an early group can still be there
  // in a later one.
  RunGroups(agent.port(), redis.port(), groups);
}

// The struct and cmsgpack libraries: packed bytes are compared as they
// are (bulk replies, byte for byte), unpacked values through `show`, which
// lists each result's type and value (tables by sorted key=value pairs).
TEST(RedisCompat, ScriptingBinaryLibraries) {
  AgentRedisProcess agent;
  RedisServerPeer redis;
  ASSERT_TRUE(agent.ready() && redis.ready());
  // Lua code put in front of each body. unhex turns '9301' into the bytes 0x93 0x01; its outer
  // parentheses drop gsub's second result, the match count. show begins with select('#'), so
  // trailing nils are counted: show(1, nil) gives "2", "number:1", "nil:nil". The parentheses
  // around select(i, ...) keep one value where select would return all from i on. text sorts a
  // table's pairs because the order of pairs() is not defined and could differ between servers. It
  // also names the type, so the number 1 and the string '1' stay apart.
  const std::string helpers =
      "local function unhex(h) return (string.gsub(h, '..', function(x) "
      "return string.char(tonumber(x, 16)) end)) end "
      "local function text(v) if type(v) ~= 'table' then return type(v) .. ':' .. tostring(v) end "
      "local parts = {} for k, x in pairs(v) do parts[#parts + 1] = text(k) .. '=' .. text(x) end "
      "table.sort(parts) return '{' .. table.concat(parts, ',') .. '}' end "
      "local function show(...) local n = select('#', ...) local t = {tostring(n)} "
      "for i = 1, n do t[#t + 1] = text((select(i, ...))) end return t end ";
  // The prelude is joined to the body in one chunk, because its functions are local and would not
  // be visible from another EVAL.
  auto eval = [&](const std::string& body) {
    return std::vector<std::string>{"EVAL", helpers + body, "0"};
  };
  // Makes one step of each body, so a script that fails does not keep the ones after it from being
  // compared.
  auto group = [&](std::string name, std::vector<std::string> bodies) {
    Group g{std::move(name), {}};
    for (const auto& b : bodies) g.steps.push_back({eval(b)});
    return g;
  };
  // With '!4 b i' the int is aligned to 4, so the byte is followed by 3 bytes of padding and the
  // result has 8 bytes. In 'I2 c0 b' the 2 just read is the length for c0, which takes "xy" and
  // leaves "z" to b. The msgpack integers and lengths sit on both sides of each change of width,
  // such as 127 and 128. The map of 70000 keys is compared by its first 5 bytes, a marker and a
  // 4-byte count, since the order of its keys is not defined. Offsets count from 0: unpack_limit
  // of 0a0b0c0d0e with 2, 1 reads 11 and 12.
  const std::vector<Group> groups = {
      group("struct.pack",
            {
                "return struct.pack('>i4 <i4 >h <H b B', 1, -2, 3, 65535, -1, 255)",
                "return struct.pack('>I2 <I3 i5 >i16 <i16 i0 b', 65536 + 258, -1, -2, -1, -1, 5, 6)",
                "return struct.pack('<I8 <I8 <i8 <i8 <I8 <i8', 2^63, 2^64, 2^63, -2^63, -2^64, 0/0)",
                "return struct.pack('b B B b <I4 b', -1.7, -1.7, 255.9, 2^70, 2^40 + 5, '12')",
                "return struct.pack('l L T h', -3, 3, 7, 2)",
                "return struct.pack('>d <d >f <f d f', 1.5, -0.1, 1.5, 0.1, 1/0, -2^130)",
                "return struct.pack('c3 c0 c s x', 'abcdef', 'whole', 'xyz', 'a\\0b')",
                "return struct.pack('c0 s', 5, 6)",
                "return struct.pack('!4 b i', 1, 2) .. struct.pack('!8 b d', 1, 2)",
                "return struct.pack('!4 b i3') ",
                "return struct.pack('!4 b i3 h i3 i5', 1, 2, 3, 4, 5)",
                "return struct.pack('!8 b c3 i b s i b x i b f', 1, 'xyz', 2, 3, 'ab', 4, 5, 6, 7, 8)",
                "return struct.pack('! b d h T', 1, 2, 3, 4) .. struct.pack('!2 b i8', 1, 2)",
                "return struct.pack('!16 b i16 b!4i <i2>i2', 1, 2, 3, 4, 5, 6)",
                "return struct.pack('b', 1, 2, 3)",
                "return struct.pack('')",
                "return struct.pack('q', 1)",
                "return struct.pack('=i2', 1)",
                "return struct.pack('l4', 1)",
                "return struct.pack('i33', 1)",
                "return struct.pack('!3 i', 1)",
                "return struct.pack('!0 i', 1)",
                "return struct.pack('b', 'x')",
                "return struct.pack('b')",
                "return struct.pack('i c b', 1, 'a')",
                "return struct.pack('f f', 1)",
                "return struct.pack('s')",
                "return struct.pack('c5', 'ab')",
                "return struct.pack('b c5', 1, 'ab')",
                "return struct.pack('s', {})",
                "return struct.pack(1)",
                "return struct.pack()",
            }),
      group("struct.unpack and struct.size",
            {
                "return show(struct.unpack('>i4 <h B b', '\\0\\0\\0\\1\\254\\255\\200\\200'))",
                "return show(struct.unpack('>i3 >I3 <i5 <I5', "
                "'\\255\\255\\254\\255\\255\\254\\254\\255\\255\\255\\255\\254\\255\\255\\255\\255'))",
                "return show(struct.unpack('>i16', string.rep('\\255', 16)))",
                "return show(struct.unpack('>i9', '\\128\\0\\0\\0\\0\\0\\0\\0\\1'))",
                "return show(tostring(struct.unpack('<I8', string.rep('\\255', 8))))",
                "return show(tostring(struct.unpack('<i8', string.rep('\\255', 7) .. '\\127')))",
                "return show(struct.unpack('>d <d', struct.pack('>d <d', -0.1, 2.5)))",
                "return show(tostring(struct.unpack('f', struct.pack('f', 0.1))))",
                "return show(struct.unpack('I2 c0 b', struct.pack('I2', 2) .. 'xyz'))",
                "return show(struct.unpack('c1 c0', '5abcdef'))",
                "return show(struct.unpack('b c0', '\\0xyz'))",
                "return show(struct.unpack('d c0', struct.pack('d', 2.7) .. 'abc'))",
                "return show(struct.unpack('s b s', 'ab\\0\\1\\0'))",
                "return show(struct.unpack('!4 b i !8 b d', struct.pack('!4 b i !8 b d', 1, 2, 3, 4)))",
                "return show(struct.unpack('!8 b i0 h x', '\\1\\0\\2\\0\\0'))",
                "return show(struct.unpack('c2', 'abc', 2))",
                "return show(struct.unpack('b', 'ab', 2.9))",
                "return show(struct.unpack('b', 'ab', '2'))",
                "return show(struct.unpack('b', 123))",
                "return show(struct.unpack('', 'abc', 5))",
                "return show(struct.unpack('', 'ab', -1))",
                "return show(struct.unpack('c2', 'abc', 0))",
                "return show(struct.unpack('c2', 'abc', 4))",
                "return show(struct.unpack('b', 'ab', -1))",
                "return show(struct.unpack('>i4', 'ab'))",
                "return show(struct.unpack('!4 b i', '\\1\\0\\0\\0\\2\\0\\0'))",
                "return show(struct.unpack('x', ''))",
                "return show(struct.unpack('s', 'ab'))",
                "return show(struct.unpack('s', 'ab', 5))",
                "return show(struct.unpack('c0', 'abc'))",
                "return show(struct.unpack('c0', '3'))",
                "return show(struct.unpack('c1 c0', 'abc'))",
                "return show(struct.unpack('i1 c0', '\\5abc'))",
                "return show(struct.unpack(12, 'ab'))",
                "return show(struct.unpack('b'))",
                "return {struct.size('b i l L T h H f d x'), struct.size('!8 b d'), "
                "struct.size('!2 b d'), struct.size('!b T'), struct.size('!'), struct.size(''), "
                "struct.size('!4 b i3'), struct.size('!4 h i3'), struct.size('!4 h i5'), "
                "struct.size('c12 c i0'), struct.size('!4 b T x h')}",
                "return struct.size('s')",
                "return struct.size('c0')",
                "return struct.size('!0 b')",
                "return struct.size('y i q4 x')",
                "return struct.size('=')",
                "return struct.size()",
            }),
      group("cmsgpack.pack",
            {
                "return cmsgpack.pack(0, 1, -1, 127, 128, -32, -33, 255, 256, 65535, 65536, -128, "
                "-129, -32768, -32769, 2^32 - 1, 2^32, -2^31, -2^31 - 1, -2^53, -2^63)",
                "return cmsgpack.pack(2^63, 2^64, 1.5, 0.1, -0.0, 1/0, -1/0, 0/0, 1e300, 2^-149)",
                "return cmsgpack.pack(true, false, nil, 'ab', '', cjson.null, redis.call)",
                "return cmsgpack.pack(string.rep('a', 31), string.rep('b', 32), "
                "string.rep('c', 255), string.rep('d', 256), string.rep('e', 65535), "
                "string.rep('f', 65536))",
                "return cmsgpack.pack({}, {1, 2, 3}, {1, nil, 3}, {[1] = 1, [3] = 3}, {[2] = 1}, "
                "{[0] = 1}, {[-1] = 1}, {[1.5] = 1}, {1, 2, x = 3}, {1, 2, 3, [5] = 5})",
                "return cmsgpack.pack({a = 1}, {'a', {b = 'c'}, {1, {2}}}, {{}, {{}}}, {['1'] = 1})",
                "local t, m = {}, {} for i = 1, 16 do t[i] = i m['k' .. i] = i end "
                "return cmsgpack.pack(t, m)",
                "local t = {} for i = 1, 70000 do t[i] = i % 3 end return cmsgpack.pack(t)",
                "local t = {} for i = 1, 70000 do t['k' .. i] = i end "
                "return string.sub(cmsgpack.pack(t), 1, 5)",
                "local t = {} t[1] = t return cmsgpack.pack(t)",
                "return cmsgpack.pack({{{{{{{{{{{{{{{{{{1}}}}}}}}}}}}}}}}}})",
                "return cmsgpack.pack({{{{{{{{{{{{{{{{5, 'x'}}}}}}}}}}}}}}}})",
                "return cmsgpack.pack()",
            }),
      group("cmsgpack.unpack",
            {
                "return show(cmsgpack.unpack(unhex('01ff7fcc80d080cd0100d1ff7fce00010000d2ffffffff"
                "cf0000000100000000d3ffffffffffffffffe0')))",
                "return show(cmsgpack.unpack(unhex('ca3fc00000cb3fb999999999999ac0c2c3a0a26162"
                "d90161da000162db0000000163')))",
                "return show(tostring(cmsgpack.unpack(unhex('cf8000000000000000'))), "
                "tostring(cmsgpack.unpack(unhex('d38000000000000000'))))",
                "return show(cmsgpack.unpack(unhex('93010203')))",
                "return show(cmsgpack.unpack(unhex('82a16101a16202')))",
                "return show(cmsgpack.unpack(unhex('dc000201029001dd00000001c080')))",
                "return show(cmsgpack.unpack(unhex('de0001a17892a162c3df00000001c2c0')))",
                "return show(cmsgpack.unpack(unhex('8101c08201020102')))",
                "return show(cmsgpack.unpack(cmsgpack.pack({1, 2, {x = {true}}}, 'y', -7.25)))",
                "return show(cmsgpack.unpack(''))",
                "return show(cmsgpack.unpack(12))",
                "return show(cmsgpack.unpack(unhex('93')))",
                "return show(cmsgpack.unpack(unhex('9201')))",
                "return show(cmsgpack.unpack(unhex('cd01')))",
                "return show(cmsgpack.unpack(unhex('a3ab')))",
                "return show(cmsgpack.unpack(unhex('c1')))",
                "return show(cmsgpack.unpack(unhex('01c1')))",
                "return show(cmsgpack.unpack(unhex('c40161')))",
                "return show(cmsgpack.unpack(unhex('d40161')))",
                "return show(cmsgpack.unpack(unhex('81c001')))",
                "return show(cmsgpack.unpack(unhex('81ca7fc0000001')))",
                "return show(cmsgpack.unpack())",
            }),
      group("cmsgpack.unpack_one and unpack_limit",
            {
                "return show(cmsgpack.unpack_one(unhex('010203')))",
                "return show(cmsgpack.unpack_one(unhex('010203'), 1))",
                "return show(cmsgpack.unpack_one(unhex('010203'), 2))",
                "return show(cmsgpack.unpack_one(unhex('010203'), 3))",
                "return show(cmsgpack.unpack_one(unhex('0102'), 1.7))",
                "return show(cmsgpack.unpack_one(unhex('0193'), 0))",
                "return show(cmsgpack.unpack_one(''))",
                "return show(cmsgpack.unpack_one(unhex('010203'), -1))",
                "return show(cmsgpack.unpack_one(unhex('0102'), 5))",
                "return show(cmsgpack.unpack_one(unhex('9201'), 0))",
                "return show(cmsgpack.unpack_one(unhex('0102'), 'x'))",
                "return show(cmsgpack.unpack_limit(unhex('0a0b0c0d0e'), 2))",
                "return show(cmsgpack.unpack_limit(unhex('0a0b0c0d0e'), 2, 1))",
                "return show(cmsgpack.unpack_limit(unhex('0a0b0c0d0e'), 2, 3))",
                "return show(cmsgpack.unpack_limit(unhex('0a0b0c'), 2, 3))",
                "return show(cmsgpack.unpack_limit(unhex('0a0b0c'), 2.9, 0.5))",
                "return show(cmsgpack.unpack_limit(unhex('0a0b0c'), 5))",
                "return show(cmsgpack.unpack_limit(unhex('0a0b0c'), 0))",
                "return show(cmsgpack.unpack_limit(unhex('0a0b0c'), 0, 1))",
                "return show(cmsgpack.unpack_limit(unhex('0a0b0c'), 0, 3))",
                "return show(cmsgpack.unpack_limit('', 0))",
                "return show(cmsgpack.unpack_limit('', 1))",
                "return show(cmsgpack.unpack_limit(unhex('0a0b0c'), -1))",
                "return show(cmsgpack.unpack_limit(unhex('0a0b0c'), 1, 4))",
                "return show(cmsgpack.unpack_limit(unhex('01029301'), 3))",
                "return show(cmsgpack.unpack_limit(unhex('0102')))",
                "return show(cmsgpack.unpack_limit(unhex('0102'), 'x'))",
                "local s = cmsgpack.pack({1, 2}, 'a', {k = 'v'}) local out, off = {}, 0 "
                "repeat local v off, v = cmsgpack.unpack_one(s, off) out[#out + 1] = cmsgpack.pack(v) "
                "until off < 0 return out",
            }),
  };
  // Scripts that raise errors are compared like the others, so the error text has to agree too.
  RunGroups(agent.port(), redis.port(), groups);
}

// A script's read and write of keys it did not declare are one step for
// every other client: concurrent scripts and INCRs never lose an update.
TEST(RedisScripting, ScriptsAreAtomicAgainstOtherClients) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  // Makes 6 * 300 = 1800 increments in all, half by script and half by INCR.
  constexpr int kClients = 6, kRounds = 300;
  // GET and SET are separate calls, so an INCR let in between them would be overwritten and the
  // final count would be too low. GET on a missing key gives false, which "or '0'" turns into a
  // first value. The set named seen records each run by its argument, so it tells whether a script
  // ran even if the counter is wrong.
  const std::string script =
      "local v = tonumber(redis.call('get', 'counter') or '0') "
      "redis.call('set', 'counter', v + 1) "
      "redis.call('sadd', 'seen', ARGV[1]) return v + 1";
  std::vector<std::thread> threads;
  // Counted by the threads and checked once after the join.
  std::atomic<int> bad{0};
  for (int t = 0; t < kClients; t++) {
    // t is captured by value because the loop goes on changing it. The rest can be captured by
    // reference, since the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      // One connection per thread, since sharing one would put the commands in a line and mix up
      // the replies.
      Conn c(agent.port());
      for (int i = 0; i < kRounds; i++) {
        // Odd threads run the script and even ones INCR, three of each. t * kRounds + i differs
        // for every script run: thread 1 sends 300 to 599, thread 3 sends 900 to 1199, thread 5
        // sends 1500 to 1799.
        std::string r = t % 2 ? c({"EVAL", script, "0", std::to_string(t * kRounds + i)})
                              : c({"INCR", "counter"});
        // Both commands answer with an integer, so anything that doesn't start with a colon is an
        // error. The empty check comes first because r[0] would tell nothing about an empty reply.
        if (r.empty() || r[0] != ':') bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  Conn c(agent.port());
  EXPECT_EQ(bad.load(), 0);
  // Expects 1800; a bulk reply is shown in quotes, hence the escaped ones.
  EXPECT_EQ(c({"GET", "counter"}), "\"" + std::to_string(kClients * kRounds) + "\"");
  // Three script threads with 300 members each give 900, fewer if a run was lost.
  EXPECT_EQ(c({"SCARD", "seen"}), ":" + std::to_string(kClients / 2 * kRounds));
}

// Scripts that reach keys they did not declare (before writing, after
// writing, or the whole database) move units between accounts while other
// clients read every account at once (MGET, a read-only script, MULTI) and
// transfer in a transaction: each reader always sees the same total, and
// no client waits for ever (a reply times out after 5 s).
TEST(RedisScripting, UndeclaredKeysStayAtomicAgainstOtherClients) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  // The total to be kept is 16 * 1000 = 16000. sum_script below has the account numbers 0 to 15
  // written out, so kAccounts can't change without it.
  constexpr int kAccounts = 16, kStart = 1000, kRounds = 250;
  auto account = [](int i) { return "acct:" + std::to_string(i); };
  {
    RawConn c(agent.port());
    for (int i = 0; i < kAccounts; i++) ASSERT_EQ(c({"SET", account(i), std::to_string(kStart)}), "+OK");
  }
  // One way for a script to move a unit. The ways differ in what the server knows of the keys
  // beforehand and in whether a write has already been done when the script turns to a key it did
  // not declare.
  struct Transfer {
    const char* name;
    std::string body;
    bool declares_source;  // KEYS[1] is the source, ARGV[1] the target
  };
  // Each body takes one from the source, adds one to the target and returns an integer, which is
  // how the writers tell success. The argument positions depend on declares_source: with it the
  // target is ARGV[1], without it the source is ARGV[1] and the target ARGV[2]. KEYS and DBSIZE
  // touch no single account but need the whole database, once before the first write and once
  // between the two writes, when the total is one short.
  const std::vector<Transfer> transfers = {
      {"reads then writes, nothing declared",
       "local v = tonumber(redis.call('get', ARGV[1])) redis.call('set', ARGV[1], v - 1) "
       "return redis.call('incrby', ARGV[2], 1)",
       false},
      {"writes the declared key, then another",
       "redis.call('decrby', KEYS[1], 1) return redis.call('incrby', ARGV[1], 1)", true},
      {"whole database before writing",
       "local n = #redis.call('keys', 'acct:*') redis.call('decrby', ARGV[1], 1) "
       "redis.call('incrby', ARGV[2], 1) return n",
       false},
      {"whole database after writing",
       "redis.call('decrby', KEYS[1], 1) local n = redis.call('dbsize') "
       "redis.call('incrby', ARGV[1], 1) return n",
       true},
  };
  std::vector<std::string> all_accounts;
  for (int i = 0; i < kAccounts; i++) all_accounts.push_back(account(i));
  // Adds up the numbers between quotes in a printed reply. Brackets are ignored, so the plain MGET
  // array and the one nested in an EXEC reply both work.
  auto total_of = [&](const std::string& shown) {
    // "[\"1000\", \"999\", ...]"
    long sum = 0;
    // For ["1000", "999"] at is 1 and end is 6, which gives 1000. Setting at to the closing quote
    // makes the next search begin after it, at the opening quote of 999.
    for (size_t at = shown.find('"'); at != std::string::npos; at = shown.find('"', at + 1)) {
      size_t end = shown.find('"', at + 1);
      sum += std::stol(shown.substr(at + 1, end - at - 1));
      at = end;
    }
    return sum;
  };
  // Tells the readers when to stop, so that they read for as long as transfers are going on.
  std::atomic<int> writers_left{0};
  std::atomic<long> bad_total{0};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  // Called from many threads, so the vector is guarded by the mutex. Ten messages are kept,
  // because one fault may repeat in each of the 250 rounds.
  auto fail = [&](std::string what) {
    std::lock_guard lk(failures_mu);
    if (failures.size() < 10) failures.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  // Two clients per kind of transfer, and one transferring in MULTI/EXEC.
  for (size_t k = 0; k <= transfers.size(); k++) {
    for (int copy = 0; copy < 2; copy++) {
      // Counted before the thread exists; counted inside it, a reader could see zero and stop
      // before the writer had begun.
      writers_left++;
      threads.emplace_back([&, k, copy] {
        RawConn c(agent.port());
        // A fixed seed for each thread, 0 and 1 for the first kind and 7 and 8 for the second,
        // makes the chosen accounts the same in every run, though the interleaving still varies.
        std::mt19937 rng(static_cast<unsigned>(k * 7 + copy));
        for (int r = 0; r < kRounds; r++) {
          int from = static_cast<int>(rng() % kAccounts);
          // Adds 1 to 15 to the source modulo 16, so the target is another account: from 15 with a
          // draw of 0 gives 0. A transfer to the same account would move nothing and test nothing.
          int to = static_cast<int>((from + 1 + rng() % (kAccounts - 1)) % kAccounts);
          std::string reply;
          if (k == transfers.size()) {
            // The four commands are sent without waiting for replies in between, so four replies
            // are then due on this connection.
            c.Send({"MULTI"});
            c.Send({"DECRBY", account(from), "1"});
            c.Send({"INCRBY", account(to), "1"});
            c.Send({"EXEC"});
            // Takes the OK of MULTI and the two QUEUED answers out of the way. Left unread, they
            // would be taken for the replies of the next round.
            for (int i = 0; i < 3; i++) c.Read();
            reply = c.Read();
            // A transaction that ran gives an array that begins with DECRBY's integer, shown as
            // "[:". An error or a timeout does not.
            if (reply.rfind("[:", 0) != 0) fail("EXEC: " + reply);
            continue;
          }
          const Transfer& t = transfers[k];
          // The same two accounts go in either way; the key count of 1 or 0 decides whether the
          // source arrives as KEYS[1] or as ARGV[1].
          reply = t.declares_source ? c({"EVAL", t.body, "1", account(from), account(to)})
                                    : c({"EVAL", t.body, "0", account(from), account(to)});
          if (reply.empty() || reply[0] != ':') fail(std::string(t.name) + ": " + reply);
        }
        // Comes after the last round, when this writer has no transfer under way.
        writers_left--;
      });
    }
  }
  // Readers of every account at once, until the writers are done.
  const std::string sum_script =
      "local s = 0 for i = 0, 15 do s = s + tonumber(redis.call('get', 'acct:' .. i)) end "
      "return s";
  // Each reader takes its snapshot in another way, since a single command, a script and a
  // transaction each have to hold off the writers by themselves.
  for (int reader = 0; reader < 3; reader++) {
    threads.emplace_back([&, reader] {
      RawConn c(agent.port());
      int reads = 0;
      // The second condition makes sure of one read even if all writers finish before this thread
      // gets to run.
      while (writers_left.load() > 0 || reads == 0) {
        long total = 0;
        if (reader == 0) {
          std::vector<std::string> cmd = {"MGET"};
          cmd.insert(cmd.end(), all_accounts.begin(), all_accounts.end());
          total = total_of(c(cmd));
        } else if (reader == 1) {
          std::string r = c({"EVAL_RO", sum_script, "0"});
          // A reply that is not an integer becomes -1, which can't equal the expected total and so
          // is noted as wrong.
          total = r.size() > 1 && r[0] == ':' ? std::stol(r.substr(1)) : -1;
        } else {
          c.Send({"MULTI"});
          std::vector<std::string> cmd = {"MGET"};
          cmd.insert(cmd.end(), all_accounts.begin(), all_accounts.end());
          c.Send(cmd);
          c.Send({"EXEC"});
          // The answers to MULTI and to the queued MGET are skipped; the third reply is EXEC's and
          // holds the balances.
          c.Read();
          c.Read();
          total = total_of(c.Read());
        }
        if (total != kAccounts * kStart) bad_total = total;
        reads++;
      }
    });
  }
  // After this no other thread touches failures, so it is read below without the mutex.
  for (auto& th : threads) th.join();
  // The message is built only when the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(bad_total.load(), 0);
  RawConn c(agent.port());
  std::vector<std::string> cmd = {"MGET"};
  cmd.insert(cmd.end(), all_accounts.begin(), all_accounts.end());
  // Once all is quiet the units must still add up. This finds a transfer of which only one half
  // was kept, even if no reader happened to look at that moment.
  EXPECT_EQ(total_of(c(cmd)), kAccounts * kStart);
}

// Past the time limit other clients are answered BUSY until SCRIPT KILL
// stops a script that has not written; one that wrote cannot be killed.
TEST(RedisScripting, TimeLimitBusyAndKill) {
  AgentRedisProcess agent;
  ASSERT_TRUE(agent.ready());
  // Two connections, because the runner waits for its script and can't ask anything meanwhile.
  RawConn runner(agent.port()), other(agent.port());
  // Only sent, not read: the loop has no end, so waiting for the reply here would block the test.
  // It writes nothing, which is what allows it to be killed.
  runner.Send({"EVAL", "local i = 0 while true do i = i + 1 end", "0"});
  // Redis's default limit for scripts is 5 s; the extra 600 ms keep a slow start from making the
  // next command come too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(5600));
  EXPECT_EQ(other({"GET", "x"}),
            "-BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN "
            "NOSAVE.");
  EXPECT_EQ(other({"SCRIPT", "KILL"}), "+OK");
  // Read before the runner sends again, since replies come in order and this one would otherwise
  // be taken for the next script's.
  std::string r = runner.Read();
  // Only the start is compared, because more text may follow the message.
  EXPECT_EQ(r.rfind("-ERR Script killed by user with SCRIPT KILL...", 0), 0u) << r;
  // An ordinary write works again at once, so the kill left the agent serving.
  EXPECT_EQ(other({"SET", "x", "1"}), "+OK");
  // With no script running there is nothing to kill, and that is an error of its own, not OK.
  EXPECT_EQ(other({"SCRIPT", "KILL"}), "-NOTBUSY No scripts in execution right now.");

  // This one ends by itself after 7 seconds of the server's clock.
  runner.Send({"EVAL",
               "redis.call('set', 'w', 1) local t0 = tonumber(redis.call('time')[1]) "
               "while tonumber(redis.call('time')[1]) - t0 < 7 do end return 'done'",
               "0"});
  // Falls after the 5 s limit and before the script's earliest end at just over 6 s. A longer
  // sleep could find it finished, and SCRIPT KILL would then answer NOTBUSY.
  std::this_thread::sleep_for(std::chrono::milliseconds(5600));
  EXPECT_EQ(other({"SCRIPT", "KILL"}).rfind("-UNKILLABLE", 0), 0u);
  // The refused kill has not disturbed the script: it runs to its end and returns its own value.
  EXPECT_EQ(runner.Read(), "\"done\"");
  // Its write is there, and the agent answers other clients again.
  EXPECT_EQ(other({"GET", "w"}), "\"1\"");
}

}  // namespace
}  // namespace vorn::testing
