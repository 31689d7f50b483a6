// A host program that calls RunMap on several threads at once for one map with the map's plain
// work files: every call reads its own input and writes its own output, none another's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <lvx/map_host.h>

#include "launcher_home.h"

namespace {

std::string join(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto &p : parts) s.append(p);
  return s;
}

// A few pages that name their call at every byte.
std::string contentOf(int thread, int call) {
  const std::string tag = join({"t", std::to_string(thread), "c", std::to_string(call), ";"});
  std::string text;
  while (text.size() < 6000u + static_cast<size_t>(call % 5) * 1500u) text += tag;
  return text;
}

TEST(HostThreads, RunMapOnEightThreadsKeepsEveryCallsDataApart) {
  const std::string root = lvxtest::makeTempDir("hostthreads");
  ASSERT_FALSE(root.empty());
  setenv("LVX_HOME_DIR", root.c_str(), 1);
  setenv("LVX_TMP_DIR", root.c_str(), 1);
  // Work files stay under the map's plain names (normal work files): kept, one set for the map.
  lvxtest::writeFile(root + "/copy.qmc", "map copy\ninput 1 file in.txt\noutput 1 file out.txt\ncopy 1 1\n");
  const int kThreads = 8, kCalls = 40;
  std::atomic<int> failed{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        const std::string in = join({root, "/in_", std::to_string(t), "_", std::to_string(c), ".txt"});
        const std::string out = join({root, "/out_", std::to_string(t), "_", std::to_string(c), ".txt"});
        lvxtest::writeFile(in, contentOf(t, c));
        std::string command = join({root, "/copy.qmc -IF1 ", in, " -OF1 ", out});
        tagExitParamStruct block;
        memset(&block, 0, sizeof block);
        block.dwSize = sizeof block;
        block.pInData = command.data();
        block.dwInLen = static_cast<uint32_t>(command.size());
        RunMap(&block);
        free(block.pOutData);
        if (block.lRC != 0) ++failed;
        else if (lvxtest::readFile(out) != contentOf(t, c)) ++wrong;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // The calls that found the plain names in use ran under names of their own, removed at their end.
  for (const auto &f : lvxtest::listDirectory(root)) EXPECT_NE(f.compare(0, 4, "Gal_"), 0) << f;
  (void)!system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
