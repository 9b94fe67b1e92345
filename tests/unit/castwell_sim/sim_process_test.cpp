// The real castwell-sim binary over real sockets: start-up line, keep-alive, token, security groups,
// create and delete, and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace json = boost::json;

// The stand-in as a child process on a free port; stopped by its own pid.
class SimProcess {
 public:
  // Forks the simulator on port 0 and reads its stdout through a pipe up to the first newline. The
  // line must look like "listening on port 41234", and the port in it is how the test finds the
  // server. The constructor throws if the pipe, the fork or that first line fails.
  SimProcess() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    // Both paths are built by joining string literals, so KRL_BUILD_DIR and KRL_SOURCE_DIR must be
    // string-literal macros given at compile time.
    std::string binary = KRL_BUILD_DIR "/castwell-sim";
    std::string data = KRL_SOURCE_DIR "/tools/castwell_sim/demo_data.json";
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test, so a crashed test leaves no server behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The child's stdout becomes the pipe's write end. Both original descriptors are then
      // closed, so only the duplicate keeps the pipe open and the parent sees end of file if the
      // child dies.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      // "tester:pa:ss" gives user tester the password "pa:ss", as the token requests below
      // confirm. So only the first colon separates the name from the password.
      execl(binary.c_str(), binary.c_str(), "--port", "0", "--data", data.c_str(), "--account", "tester:pa:ss",
            static_cast<char*>(nullptr));
      // This runs only if execl fails. _exit skips the stdio buffers and exit handlers copied from
      // the parent, and 127 is the usual status for a command that could not be run.
      _exit(127);
    }
    // The parent must close its own write end. Otherwise read would never see end of file if the
    // child died before writing.
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " + binary);
    }
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0 && read(out[0], &c, 1) == 1) line.push_back(c);
    close(out[0]);
    const std::string prefix = "listening on port ";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + line);
    // For "listening on port 41234\n", stoi reads 41234 and stops at the newline.
    port_ = static_cast<unsigned short>(std::stoi(line.substr(prefix.size())));
  }
  // Kills and reaps the child with SIGKILL, unless terminate has already reaped it and set pid_ to
  // -1.
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  unsigned short port() const { return port_; }

  // SIGTERM, then the exit status (waiting at most 10 s).
  int terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    // 1000 polls of 10 ms make up the 10 s limit. A death by signal is reported as 128 plus the
    // signal number, so an uncaught SIGTERM would show as 143, not 0. On timeout the function
    // returns -1 and leaves pid_ set, so the destructor still kills the child.
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

struct Reply {
  int status = 0;
  std::string body;
};

// One keep-alive HTTP/1.1 connection; enough of a client to read Content-Length replies.
class Connection {
 public:
  // The 10 s receive timeout turns a stalled server into a recv failure, which fill reports as an
  // exception instead of hanging the test.
  explicit Connection(unsigned short port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~Connection() { close(fd_); }

  // Sends one request with an explicit Content-Length, then reads into buffer_ until the headers
  // and the declared body length have both arrived. Bytes past that reply stay in buffer_ for the
  // next call, which lets several requests share one keep-alive connection.
  Reply send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send");
    while (buffer_.find("\r\n\r\n") == std::string::npos) fill();
    const std::size_t header_end = buffer_.find("\r\n\r\n") + 4;
    const std::string head = buffer_.substr(0, header_end);
    Reply reply;
    // Assumes a status line such as "HTTP/1.1 204 No Content", where the three digits start at
    // offset 9.
    reply.status = std::stoi(head.substr(9, 3));
    std::size_t length = 0;
    // The header name is matched with exact case, and 16 is the length of "Content-Length: ". A
    // reply without the header is read as having an empty body.
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < header_end + length) fill();
    reply.body = buffer_.substr(header_end, length);
    buffer_.erase(0, header_end + length);
    return reply;
  }

 private:
  // End of file and errors, including the receive timeout, all become std::runtime_error. The
  // fault test relies on this to see a dropped connection as a throw.
  void fill() {
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string buffer_;
};

TEST(SimProcess, ServesTheApiOverOneKeepAliveConnectionAndStopsOnSigterm) {
  SimProcess sim;
  {
    Connection c(sim.port());
    EXPECT_EQ(c.send("POST", "/api/Token", R"({"username":"tester","password":"wrong"})").status, 401);
    const Reply token_reply = c.send("POST", "/api/Token", R"({"username":"tester","password":"pa:ss"})");
    ASSERT_EQ(token_reply.status, 200);
    const std::string token(json::parse(token_reply.body).at("token").as_string());

    EXPECT_EQ(c.send("GET", "/odata/api_SecurityGroups").status, 401);
    const Reply groups =
        c.send("GET", "/odata/api_SecurityGroups?$select=uid,%20name&$filter=name%20ne%20'Anytime%20Anywhere'", "", token);
    ASSERT_EQ(groups.status, 200);
    const json::value groups_json = json::parse(groups.body);
    const auto& list = groups_json.at("value").as_array();
    EXPECT_FALSE(list.empty());
    for (const auto& g : list) EXPECT_NE(g.at("name"), "Anytime Anywhere");

    const std::string body = R"({"firstName":"Socket","lastName":"Test","cardholderIdNumber":null,"photo":null,
      "cardholderTypeUID":"22222222-2222-2222-2222-222222222222","securityGroupUID":"aaf86a73-5a95-4f32-9208-6fe1ef3ff89b",
      "fromDateValid":"2024-05-01T09:00:00Z","isFromDateActive":true,"toDateValid":"2024-05-01T17:00:00Z",
      "isToDateActive":true,"cardholderPersonalDetail":{"email":"","company":""},
      "cards":[{"description":"Visitor Card","cardCode":"FEEDF00D"}]})";
    const Reply created = c.send("POST", "/odata/API_Cardholders", body, token);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string uid(json::parse(created.body).at("uid").as_string());
    EXPECT_EQ(c.send("GET", "/odata/API_Cardholders(" + uid + ")?$select=photo", "", token).status, 200);
    EXPECT_EQ(c.send("DELETE", "/odata/API_Cardholders(" + uid + ")", "", token).status, 204);
    EXPECT_EQ(c.send("GET", "/odata/API_Cardholders(" + uid + ")", "", token).status, 404);

    const Reply log = c.send("GET", "/_sim/requests");
    const json::value log_json = json::parse(log.body);
    const auto& entries = log_json.as_array();
    // The log holds eight requests: two token posts, two group queries, then create, read, delete
    // and the final read. The GET of /_sim/requests is not counted. So index 2 is the group query
    // without a token, and index 4 is the create.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[2].at("target"), "/odata/api_SecurityGroups");
    // No Authorization header was sent, and the log records that as null rather than as an empty
    // string.
    EXPECT_EQ(entries[2].at("authorization"), nullptr);
    // The logged body is the exact text sent, including its newlines and indentation.
    EXPECT_EQ(entries[4].at("body"), json::value(body));
  }
  {
    // A fault that drops the connection, seen by a real client.
    Connection c(sim.port());
    // After this fault, the next /odata request makes the server close without replying, and fill
    // reports that as an exception.
    ASSERT_EQ(c.send("POST", "/_sim/fault", R"({"prefix":"/odata","close":true})").status, 204);
    EXPECT_THROW(c.send("GET", "/odata/API_Cardholders"), std::runtime_error);
  }
  // After SIGTERM the server must exit on its own with status 0.
  EXPECT_EQ(sim.terminate(), 0);
}

}  // namespace
