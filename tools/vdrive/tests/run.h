// Running the emulator's programs and the real ISO tools from tests.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vdrive::test {

struct Result {
    int status = -1;     // exit status, or 128 + signal
    std::string output;  // standard output and standard error, merged
};

struct RunOptions {
    std::map<std::string, std::string> env;  // added to the environment
    std::string stdinFile;                   // empty: /dev/null
};

Result run(const std::vector<std::string> &argv, const RunOptions &opt = {});

// producer's standard output feeds consumer's standard input; the
// consumer's result is returned, the producer's exit status must be 0.
Result pipeline(const std::vector<std::string> &producer, const std::vector<std::string> &consumer,
                const RunOptions &opt = {});

// consumer's standard input is a pipe that feed writes (and the pipe is
// closed when feed returns); a write after the consumer ended fails with
// EPIPE instead of raising SIGPIPE.
Result fed(const std::vector<std::string> &consumer, const std::function<void(int)> &feed,
           const RunOptions &opt = {});

std::string vdriveBin();
std::string cdrecordBin();
std::string cdrdaoBin();

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &data);
std::vector<std::string> lines(const std::string &text);  // split at \n and \r

// A fresh directory below TMPDIR, removed again.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace vdrive::test
