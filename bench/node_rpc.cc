// rpc::call("getblockcount") beside the bare read it wraps, the tip height
// under the chain lock, measured in turns in one run: the ratio is the
// dispatcher's cost (name lookup, the answer's JSON value, the key sort)
// over one lock and unlock. The second case sends the same request through
// a test node process's pipe beside rpc::call in process: the pipe's share.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "components/node/rpc/rpc.h"
#include "components/node/store/chain_testing.h"

using namespace tallwick;
using namespace tallwick::node;
using Steady = std::chrono::steady_clock;

namespace {

// The clock is read once before and once after 10,000 calls, so its own cost is spread too thin to
// show in the time of one call.
constexpr int kBatch = 10'000;

// Returns the time of the whole batch, not of one call; the caller divides by iterations times
// kBatch.
template <class F>
double seconds(F&& f) {
  const auto t0 = Steady::now();
  for (int i = 0; i < kBatch; ++i) f();
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// Grows an in-memory chain by height blocks, then moves it into a node. Callers hold just the
// returned Connections and reach the node through it.
std::shared_ptr<Connections> node_of_height(uint64_t height) {
  chain::Chain c = chain::testing::memory_chain();
  for (uint64_t h = 0; h < height; ++h) {
    // Copied out before the chain changes. Each pass builds on the tip left by the one before, so
    // height 10 takes ten passes.
    const consensus::BlockHeader parent = c.index_entry(c.tip())->header;
    if (!chain::testing::store_and_extend(c, chain::testing::child_block(parent, h))) std::abort();
  }
  ByteArray<32> k;
  k.fill(0x42);
  auto node = Node::create(std::move(c), transport::StaticKey::from_secret(platform::noise::Secret32(k)));
  if (!node) std::abort();
  auto net = Connections::create(*node);
  if (!net) std::abort();
  return *net;
}

void BM_RpcGetBlockCount(benchmark::State& state) {
  auto net = node_of_height(10);
  Node& node = net->node();
  const std::vector<common::json::Value> no_params;
  auto ours = [&] {
    auto a = rpc::call(*net, "getblockcount", no_params);
    if (!a) std::abort();
    benchmark::DoNotOptimize(a->str().data());
  };
  // Takes the lock once per call, not once per batch, so that each bare read pays for a lock and
  // unlock of its own.
  auto bare = [&] {
    const uint64_t h = node.chain.with_lock([](chain::Chain& c) { return c.tip_height(); });
    benchmark::DoNotOptimize(h);
  };
  double ours_s = 0, bare_s = 0;
  for (auto _ : state) {
    ours_s += seconds(ours);
    // The pause affects just the time the library prints; the counters come from the sums kept
    // here. Taking turns lets a change in machine load fall on both sides.
    state.PauseTiming();
    bare_s += seconds(bare);
    state.ResumeTiming();
  }
  // 50 iterations of 10,000 make 500,000 calls, so a sum of 0.1 s is reported as 200 ns a call.
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["rpc_call_ns"] = ours_s * 1e9 / calls;
  state.counters["bare_locked_height_ns"] = bare_s * 1e9 / calls;
  state.counters["ratio"] = ours_s / bare_s;
}
BENCHMARK(BM_RpcGetBlockCount)->Unit(benchmark::kMillisecond)->Iterations(50);

#ifdef TW_NET_NODE
// A test node process on a fresh regtest chain folder, spoken to one line
// at a time; killed and its folder removed with the object.
class PipeNode {
 public:
  PipeNode() {
    std::string t = (std::filesystem::temp_directory_path() / "tw-bench-rpc-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so t must be a writable string and is
    // read only afterwards.
    if (!::mkdtemp(t.data())) std::abort();
    dir_ = t;
    std::vector<std::string> args = {TW_NET_NODE, "--chain", (dir_ / "chain").string(), "--listen",
                                     "127.0.0.1:0"};
    int in[2], out[2];
    // Close-on-exec keeps all four original ends out of the child; the copies made by adddup2 on 0
    // and 1 lose the flag and stay open there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    // These pointers borrow from args, which must stay unchanged until the spawn has returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // Takes the greeting off the pipe, so that the next line read is the answer to a request. A
    // child that dies first closes its end, and line() aborts instead of waiting.
    if (line().find("listening") == std::string::npos) std::abort();
  }
  ~PipeNode() {
    ::close(to_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_);
    std::filesystem::remove_all(dir_);
  }
  // The request must bring its own newline, and each answer is read before the next request is
  // written.
  std::string ask(const std::string& request) {
    if (::write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
    return line();
  }

 private:
  // One answer line; the node writes nothing unasked, so a buffered read
  // never runs past it.
  std::string line() {
    std::string got;
    char c;
    // One system call per byte: an answer of 40 bytes costs 40 reads, and pipe_us includes them.
    while (::read(from_, &c, 1) == 1) {
      if (c == '\n') return got;
      got.push_back(c);
    }
    std::abort();
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

void BM_RpcGetBlockCountThroughThePipe(benchmark::State& state) {
  PipeNode proc;
  // Height 0, to match the process's fresh chain folder.
  auto net = node_of_height(0);
  const std::vector<common::json::Value> no_params;
  const std::string request = "{\"method\":\"getblockcount\",\"params\":[]}\n";
  constexpr int kPipeBatch = 1'000;
  double pipe_s = 0, call_s = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    for (int i = 0; i < kPipeBatch; ++i) {
      if (proc.ask(request).find("result") == std::string::npos) std::abort();
    }
    pipe_s += std::chrono::duration<double>(Steady::now() - t0).count();
    state.PauseTiming();
    const auto t1 = Steady::now();
    for (int i = 0; i < kPipeBatch; ++i) {
      auto a = rpc::call(*net, "getblockcount", no_params);
      if (!a) std::abort();
      benchmark::DoNotOptimize(a->str().data());
    }
    call_s += std::chrono::duration<double>(Steady::now() - t1).count();
    state.ResumeTiming();
  }
  const double calls = static_cast<double>(state.iterations()) * kPipeBatch;
  state.counters["pipe_us"] = pipe_s * 1e6 / calls;
  state.counters["rpc_call_us"] = call_s * 1e6 / calls;
  state.counters["ratio"] = pipe_s / call_s;
  // The part of a piped request not explained by the call itself: with 20 us through the pipe and
  // 0.5 us in process it is 19.5 / 20 = 0.975.
  state.counters["pipe_share"] = (pipe_s - call_s) / pipe_s;
}
BENCHMARK(BM_RpcGetBlockCountThroughThePipe)->Unit(benchmark::kMillisecond)->Iterations(10);
#endif

}  // namespace
