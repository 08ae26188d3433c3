#include "core/private_security_win.h"

#include <sddl.h>

#include <string>
#include <vector>

namespace {

// The running user's security identifier in its text form; empty when it cannot be read.
std::wstring UserSid() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  LPWSTR text = nullptr;
  const bool known =
      size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text);
  CloseHandle(token);
  if (!known) return {};
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// "P": protected from what the parent would pass on; FA all access, FR and FW the generic
// read and write rights of a file, SD the right to delete; OICI: inherited by files and
// directories inside. extra_aces follow those.
PSECURITY_DESCRIPTOR Private(const wchar_t* inherited, const wchar_t* user_rights,
                             const wchar_t* extra_aces) {
  const std::wstring sid = UserSid();
  if (sid.empty()) return nullptr;
  const std::wstring prefix = std::wstring(L"(A;") + inherited + L";";
  const std::wstring text = L"D:P" + prefix + L"FA;;;SY)" + prefix + L"FA;;;BA)" + prefix +
                            user_rights + L";;;" + sid + L")" + extra_aces;
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                            &security, nullptr)) {
    return nullptr;
  }
  return security;
}

}  // namespace

PSECURITY_DESCRIPTOR PrivateDirectorySecurity() {
  static const PSECURITY_DESCRIPTOR security = Private(L"OICI", L"FA", L"");
  return security;
}

// OW (owner rights) with RC, the right to read the access list only: a file moved in keeps its
// owner, who would otherwise keep the owner's implied right to rewrite the list.
PSECURITY_DESCRIPTOR PrivateFileSecurity() {
  static const PSECURITY_DESCRIPTOR security = Private(L"", L"FRFWSD", L"(A;;RC;;;OW)");
  return security;
}
