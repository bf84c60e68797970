/*
 * Sends object, log and stream requests for one namespace through a Clientset. Object calls just
 * add the resource kind and the stored namespace. Attach and exec open a WebSocket with Upgrade
 * and both finish in drain, which sorts messages by their leading channel byte and uses
 * streamStatus to turn the status message into the result. The namespace and the Clientset are the
 * only state, fixed at construction.
 */
#include "kubernetes/client.h"

#include "kubernetes/errors.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/json.h"
#include "util/url.h"

namespace halyard::kubernetes {

namespace {

// Channels of the streaming subprotocols.
constexpr char kStdin = 0;
constexpr char kStdout = 1;
constexpr char kStderr = 2;
// Carries a JSON status object instead of output.
constexpr char kStatus = 3;
// v5: a message on it closes the stream named by its second byte.
constexpr char kClose = static_cast<char>(255);

// The end the status channel reports: none for success, else its failure.
Status streamStatus(const std::string& text) {
  // Text that is not a JSON object is quoted whole in the error.
  auto parsed = util::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return Unexpected(errors::New(Sprintf("error stream protocol error: %s", text)));
  const Object& s = *parsed;
  if (s.value("status", "") == "Success") return Ok();
  // A command's exit code arrives as text inside a cause: a cause with reason ExitCode and message
  // 3 becomes "command terminated with exit code 3". The check for details must come first,
  // because indexing a const JSON object with an absent key is undefined.
  if (s.value("reason", "") == "NonZeroExitCode" && s.contains("details")) {
    for (const Object& c : s["details"].value("causes", Object::array())) {
      if (c.value("reason", "") == "ExitCode") {
        return Unexpected(errors::New(Sprintf("command terminated with exit code %s", c.value("message", ""))));
      }
    }
  }
  // Also reached by a non-zero exit that lists no ExitCode cause. A missing code counts as 500.
  return Unexpected(NewAPIError(s.value("code", 500), s.value("reason", ""), s.value("message", "")));
}

// Reads the stream to its end, handing output channels to the two strings.
Status drain(httpclient::WebSocket& ws, std::string* out, std::string* err) {
  Status end = Ok();
  for (;;) {
    auto msg = ws.ReadMessage();
    if (!msg) {
      // The end of the stream is the normal way out and yields the held status; any other read
      // error replaces it.
      if (errors::Is(msg.error(), io::ErrEOF)) return end;
      return Unexpected(msg.error());
    }
    // An empty message has no channel byte, and taking the substring from 1 would throw.
    if (msg->Data.empty()) continue;
    const std::string_view data = std::string_view(msg->Data).substr(1);
    switch (msg->Data[0]) {
      case kStdout:
        if (out != nullptr) out->append(data);
        break;
      case kStderr:
        if (err != nullptr) err->append(data);
        break;
      case kStatus:
        // The status is held rather than returned at once, so output that arrives after it is
        // still collected. A later status message replaces an earlier one.
        end = streamStatus(std::string(data));
        break;
      default:
        break;
    }
  }
}

class kubernetesClient final : public KubernetesClient {
 public:
  kubernetesClient(std::string ns, ClientConfig cfg) : namespace_(std::move(ns)), clientset_(std::move(cfg)) {}

  // Sends the input as messages led by the stdin channel byte, marks its end, and only then reads
  // the stream for the final status. No output is requested, so drain gets null for both strings.
  Status AttachToPod(const halyard::Context& ctx, const std::string& pod, const std::string& container, io::Reader& in) const override {
    const std::string query = "container=" + util::QueryEscape(container) + "&stdin=true&stdout=false&stderr=false&tty=false";
    auto ws = clientset_.Upgrade(ctx, namespace_, "pods/" + util::PathEscape(pod) + "/attach", query, kStreamProtocols);
    if (!ws) return Unexpected(Errorf("failed to attach to pod stream: %w", ws.error()));
    // One byte of the 32 KiB is left out of each read, so a message with its channel byte is at
    // most 32768 bytes.
    std::string chunk(32 << 10, '\0');
    for (;;) {
      io::IOResult r = in.Read(std::span<char>(chunk.data() + 1, chunk.size() - 1));
      // A read can return data together with its end or error, so the bytes are sent before the
      // error is looked at.
      if (r.n > 0) {
        std::string msg(1, kStdin);
        msg.append(chunk.data() + 1, r.n);
        HY_TRY((*ws)->WriteMessage(msg));
      }
      if (r.err) {
        if (!errors::Is(*r.err, io::ErrEOF)) return Unexpected(*r.err);
        break;
      }
    }
    // v5 says "end of input" in band; v4 can only close the whole stream.
    if ((*ws)->Subprotocol() == kStreamProtocols[0]) {
      // The braces build a two-byte string, the close channel followed by the stream to close. The
      // second byte is NUL, which a C string literal would treat as its end.
      const std::string closeStdin{kClose, kStdin};
      HY_TRY((*ws)->WriteMessage(closeStdin));
    } else {
      HY_TRY((*ws)->Close());
    }
    return drain(**ws, nullptr, nullptr);
  }

  const Clientset& GetClientset() const override { return clientset_; }

  Result<Object> CreateJob(const halyard::Context& ctx, const Object& job) const override {
    return clientset_.Create(ctx, kJobs, namespace_, job);
  }
  Result<Object> CreateService(const halyard::Context& ctx, const Object& service) const override {
    return clientset_.Create(ctx, kServices, namespace_, service);
  }
  Status DeleteJob(const halyard::Context& ctx, const std::string& name, const std::string& propagation) const override {
    return clientset_.Delete(ctx, kJobs, namespace_, name, propagation);
  }

  ExecResult ExecInPod(const halyard::Context& ctx, const std::string& pod, const std::string& container,
                       const std::vector<std::string>& command) const override {
    std::string query = "container=" + util::QueryEscape(container);
    // Each word becomes its own parameter, so {"sh", "-c"} gives &command=sh&command=-c. Word
    // boundaries survive and no shell is involved unless the command names one.
    for (const std::string& word : command) query += "&command=" + util::QueryEscape(word);
    query += "&stdin=false&stdout=true&stderr=true&tty=false";
    ExecResult res;
    auto ws = clientset_.Upgrade(ctx, namespace_, "pods/" + util::PathEscape(pod) + "/exec", query, kStreamProtocols);
    if (!ws) {
      res.Err = Unexpected(Errorf("failed to upgrade pod exec request: %w", ws.error()));
      return res;
    }
    // Output goes straight into the result, so whatever arrived before a failure is kept beside
    // the error.
    if (auto s = drain(**ws, &res.Stdout, &res.Stderr); !s) res.Err = Unexpected(Errorf("failed to exec pod: %w", s.error()));
    return res;
  }

  Result<Object> GetJob(const halyard::Context& ctx, const std::string& name) const override {
    return clientset_.Get(ctx, kJobs, namespace_, name);
  }
  Result<Object> GetNode(const halyard::Context& ctx, const std::string& name) const override {
    // Nodes belong to the cluster and not to a namespace, hence the empty one.
    return clientset_.Get(ctx, kNodes, "", name);
  }
  Result<Object> GetPod(const halyard::Context& ctx, const std::string& name) const override {
    return clientset_.Get(ctx, kPods, namespace_, name);
  }
  Result<std::unique_ptr<httpclient::Response>> GetPodLogs(const halyard::Context& ctx, const std::string& pod,
                                                           const LogOptions& opts) const override {
    std::string query = "container=" + util::QueryEscape(opts.Container);
    if (opts.Follow) query += "&follow=true";
    return clientset_.Stream(ctx, namespace_, "pods/" + util::PathEscape(pod) + "/log", query);
  }
  Result<Object> GetService(const halyard::Context& ctx, const std::string& name) const override {
    return clientset_.Get(ctx, kServices, namespace_, name);
  }
  Result<Object> ListPods(const halyard::Context& ctx, const ListOptions& opts) const override {
    return clientset_.List(ctx, kPods, namespace_, opts);
  }
  Result<Object> ListServiceAccounts(const halyard::Context& ctx, const ListOptions& opts) const override {
    return clientset_.List(ctx, kServiceAccounts, namespace_, opts);
  }
  // The reference is valid as long as the client lives.
  const std::string& Namespace() const override { return namespace_; }

 private:
  std::string namespace_;
  Clientset clientset_;
};

}  // namespace

std::shared_ptr<KubernetesClient> NewKubernetesClient(std::string ns, ClientConfig cfg) {
  return std::make_shared<kubernetesClient>(std::move(ns), std::move(cfg));
}

}  // namespace halyard::kubernetes
