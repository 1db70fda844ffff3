// The README's marked examples, run as written against the real service
// and k2sim on ports of this run (tests/integration/python/readme_examples.py).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "integration/process_runner.h"

namespace kavor2::testing {
namespace {

const std::filesystem::path kPythonDir = K2_INTEGRATION_PYTHON_DIR;

TEST(ReadmeExamples, RunAsWritten) {
  const std::filesystem::path readme = std::filesystem::path(K2_EXAMPLES_DIR).parent_path() / "README.md";
  const char* build = std::getenv("K2_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  TempDir scratch("k2-readme");
  // The site example's namespaces get names of this run, removed at its end
  // also when the script was killed.
  const std::string netns = "PYTHONPATH=" + ShellQuoted(kPythonDir.string()) + " K2_SITE_PREFIX=k2r" +
                            std::to_string(::getpid());
  ShellRun run = RunShell(netns + " timeout 600 python3 -u " +
                          ShellQuoted((kPythonDir / "readme_examples.py").string()) + " " +
                          ShellQuoted(readme.string()) + " " + ShellQuoted(build) + " " +
                          ShellQuoted(scratch.Path().string()) + " 2>&1");
  RunShell(netns + " python3 -c 'import sitenet; sitenet.remove_leftovers(sitenet.prefix())'");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(" 0 failed"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace kavor2::testing
