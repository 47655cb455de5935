// The redisplay ring's append, alone: the receive thread calls it for every character it shows,
// so its cost per byte is what the terminal pays for keeping the last 32000 characters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "redisplay/redisplay_buffer.h"

namespace {

using namespace korvante;

void BM_AppendRedisplay(benchmark::State& state) {
    std::string text;
    for (int line = 0; text.size() < (1u << 20); ++line)
        text += "Line " + std::to_string(line) + ": some text as a host sends it\r\n";
    resetRedisplayState();
    for (auto _ : state) {
        for (char c : text) appendRedisplay(static_cast<uint8_t>(c));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    resetRedisplayState();
}
BENCHMARK(BM_AppendRedisplay)->Unit(benchmark::kMillisecond);

}  // namespace
