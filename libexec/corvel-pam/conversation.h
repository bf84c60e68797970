// The PAM conversation of our two PAM programs (corvel-pam and the
// sandbox helper's sessions): hidden prompts get the password, visible ones
// the user name, messages need no answer. Replies are wiped when freed.
#pragma once

#include <security/pam_appl.h>
#include <string.h>

#include <cstdlib>
#include <cstring>

namespace halyard::pamconv {

struct Answers {
  const char* user;
  const char* password;
  size_t passwordSize;
};

inline char* copyOf(const char* s, size_t n) {
  char* out = static_cast<char*>(std::calloc(n + 1, 1));
  if (out != nullptr) std::memcpy(out, s, n);
  return out;
}

inline void freeReplies(pam_response* replies, int n) {
  for (int i = 0; i < n; ++i) {
    if (replies[i].resp == nullptr) continue;
    ::explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
    std::free(replies[i].resp);
  }
  std::free(replies);
}

// The conversation function; appdata is an Answers.
inline int Converse(int n, const pam_message** messages, pam_response** out, void* appdata) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* answers = static_cast<const Answers*>(appdata);
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        replies[i].resp = copyOf(answers->password, answers->passwordSize);
        break;
      case PAM_PROMPT_ECHO_ON:
        replies[i].resp = copyOf(answers->user, std::strlen(answers->user));
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        continue;
      default:
        freeReplies(replies, n);
        return PAM_CONV_ERR;
    }
    if (replies[i].resp == nullptr) {
      freeReplies(replies, n);
      return PAM_BUF_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

}  // namespace halyard::pamconv
