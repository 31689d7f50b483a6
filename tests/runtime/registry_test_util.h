// Real registry users for the multi-process tests: each Client is a reg_client process driven
// line by line over pipes, in a private home and temporary directory of its own test.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Sets up private directories, talks to child processes over pipes, and reads back files and
// shared memory so that tests can compare them with expected bytes. A Dir supplies the home and
// temporary paths that a Client passes on through the environment, so it must outlive the clients
// started on it. The Client constructor blocks until the child's first line arrives; after that
// each cmd writes one line and takes one line as the reply, so a command that printed two lines
// would put later replies out of step. The record builders give the exact bytes of fixed-width
// records.
extern char **environ;

namespace reg {

class Dir {
  public:
    Dir()
    {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/lvx-reg-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable copy with its
        // own terminator.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            abort();
        path_ = buf.data();
        mkdir(home().c_str(), 0755);
        mkdir(tmp().c_str(), 0755);
    }
    ~Dir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        // The result is only consumed here: a failed removal does not fail the test.
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string home() const { return path_ + "/home"; }
    std::string tmp() const { return path_ + "/tmp"; }
    std::string path() const { return path_; }

  private:
    std::string path_;
};

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string runOutput(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Decimal text at the start of a zero-filled field.
inline std::string field(long value, size_t width)
{
    std::string s = std::to_string(value);
    // resize pads and also cuts: field(7, 2) gives "7" and one zero byte, but field(123, 2) would
    // keep only "12".
    s.resize(width, '\0');
    return s;
}

inline std::string idRecord(char flag, long number, long uid, long id)
{
    // The zero byte is appended as a char, so it counts towards the length: 1+1+1+2+1+11+1+11+1 =
    // 30 bytes.
    return std::string(1, flag) + '\0' + '|' + field(number, 2) + '|' + field(uid, 11) + '|' + field(id, 11) + '\n';
}

inline std::string pidRecord(long uid, long pid)
{
    return field(uid, 11) + '|' + field(pid, 11) + '\n';
}

inline bool segmentExists(int id)
{
    struct shmid_ds ds;
    // Also false when the segment exists but this user may not read its state.
    return id >= 0 && shmctl(id, IPC_STAT, &ds) == 0;
}

inline long segmentSize(int id)
{
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0 ? static_cast<long>(ds.shm_segsz) : -1;
}

// The row of `ipcs -m` for segment id: {bytes, nattch}, or {-1, -1} when it is not listed.
inline std::pair<long, long> ipcsRow(int id)
{
    std::istringstream rows(runOutput("ipcs -m"));
    std::string line;
    while (std::getline(rows, line)) {
        std::istringstream cols(line);
        std::vector<std::string> t;
        std::string c;
        while (cols >> c)
            t.push_back(c);
        // Columns are key, shmid, owner, perms, bytes, nattch and status. Status may be blank, so
        // six words are enough; titles and headings fail the id comparison.
        if (t.size() >= 6 && t[1] == std::to_string(id))
            return {atol(t[4].c_str()), atol(t[5].c_str())};
    }
    return {-1, -1};
}

// Owns the process and the parent's two pipe ends. Each handle becomes -1 once released, so kill9,
// finish and the destructor can follow one another without waiting or closing twice.
class Client {
  public:
    explicit Client(const Dir &dir, const char *program = LVX_BIN_DIR "/reg_client")
    {
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of other programs; the copies dup2 makes on 0
        // and 1 do not inherit the flag and survive execve.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            abort();
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            std::string v = *e;
            // Searching from position 0 only makes this a prefix test. Inherited settings are
            // dropped so that just the four below apply.
            if (v.rfind("LVX_", 0) == 0 || v.rfind("GALV_", 0) == 0)
                continue;
            env.push_back(v);
        }
        env.push_back("LVX_HOME_DIR=" + dir.home());
        env.push_back("LVX_TMP_DIR=" + dir.tmp());
        env.push_back("LVX_FILE_LOCKING=TRUE");
        env.push_back("LVX_DEBUG=TRUE");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            // Another client's pipe ends must never reach this one: its peer would never see EOF.
            for (int fd = 3; fd < 4096; ++fd)
                close(fd);
            // These pointers refer into the strings of env, which must stay unchanged until
            // execve.
            std::vector<char *> envp;
            for (auto &v : env)
                envp.push_back(const_cast<char *>(v.c_str()));
            envp.push_back(nullptr);
            char *argv[] = {const_cast<char *>(program), nullptr};
            execve(program, argv, envp.data());
            _exit(127);
        }
        // The parent must drop its copy of the child's write end, or reading would never report
        // end of file after the child exits.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        ready_ = readLine();
    }
    ~Client() { finish(); }

    const std::string &ready() const { return ready_; }
    pid_t pid() const { return pid_; }

    std::string cmd(const std::string &line)
    {
        std::string l = line + "\n";
        if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            return "write failed";
        return readLine();
    }
    // The number after the first word of a reply ("rc 0 ..." -> 0).
    int rc(const std::string &line)
    {
        std::istringstream r(cmd(line));
        std::string w;
        // A one-word reply such as "<eof>" leaves -999 in place.
        int v = -999;
        r >> w >> v;
        return v;
    }
    // "rc R result X" -> X (R must be 0).
    int fac(int command, const std::string &path)
    {
        std::istringstream r(cmd("fac " + std::to_string(command) + " " + path));
        std::string w1, w2;
        int code = -999, result = -999;
        r >> w1 >> code >> w2 >> result;
        // A failing R is moved down by 100: "rc 3" gives -97.
        return code == 0 ? result : -100 + code;
    }
    int shmid() { return rc("shmid"); }

    void kill9()
    {
        if (pid_ > 0) {
            // SIGKILL cannot be caught, so the client gets no chance to clean up its registry
            // entries.
            kill(pid_, SIGKILL);
            reap();
        }
    }
    void finish()
    {
        // Closing the command pipe comes before the wait, because a client still reading commands
        // would otherwise never see end of file and reap would block.
        if (to_ >= 0) {
            close(to_);
            to_ = -1;
        }
        reap();
        if (from_ >= 0) {
            close(from_);
            from_ = -1;
        }
    }

  private:
    void reap()
    {
        if (pid_ > 0) {
            int st;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }
    std::string readLine()
    {
        std::string line;
        for (;;) {
            struct pollfd p = {from_, POLLIN, 0};
            // The limit of 60 seconds applies to each byte, not to the whole line. Reading single
            // bytes never takes anything beyond the newline, so no buffer has to be kept between
            // calls.
            if (poll(&p, 1, 60000) <= 0)
                return line + "<timeout>";
            char c;
            ssize_t n = read(from_, &c, 1);
            if (n <= 0)
                return line + "<eof>";
            if (c == '\n')
                return line;
            line += c;
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string ready_;
};

} // namespace reg
