#pragma once
// Runs the registered benchmarks and prints, for each (subject, baseline) pair, the subject's
// time per iteration over the baseline's, both measured in this same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times[{run.run_name.function_name, run.threads}] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // (function, threads) -> time per iteration
    std::map<std::pair<std::string, int64_t>, double> times;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [subject, baseline] : pairs) {
        for (const auto& [key, time] : reporter.times) {
            if (key.first != subject) continue;
            auto b = reporter.times.find({baseline, key.second});
            if (b == reporter.times.end() || b->second <= 0) continue;
            std::printf("ratio %s / %s (threads %lld): %.2f\n", subject.c_str(), baseline.c_str(),
                        static_cast<long long>(key.second), time / b->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
