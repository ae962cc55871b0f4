#include "windows/Identity.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace winsys {

std::wstring GetProcessImagePath(win::Handle process) {
    std::wstring buffer(1024, L'\0');
    std::uint32_t size = 1024;
    if (!win::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return std::wstring();
    buffer.resize(size < 1024 ? size : 1024);
    return buffer;
}

std::wstring GetProcessUser(win::Handle process) {
    win::Handle tokenValue = 0;
    if (!win::OpenProcessToken(process, win::kTokenQuery, &tokenValue)) return std::wstring();
    win::ScopedHandle token(tokenValue);

    std::uint32_t needed = 0;
    win::GetTokenInformation(token.value, win::kTokenUser, nullptr, 0, &needed);
    if (needed < sizeof(void*)) return std::wstring();
    std::vector<unsigned char> tokenUser(needed, 0);
    if (!win::GetTokenInformation(token.value, win::kTokenUser, tokenUser.data(), needed, &needed))
        return std::wstring();
    const void* sid = nullptr;
    std::memcpy(&sid, tokenUser.data(), sizeof sid);

    wchar_t name[256];
    wchar_t domain[256];
    std::uint32_t nameLength = 256;
    std::uint32_t domainLength = 256;
    std::uint32_t sidUse = 0;
    if (!win::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &sidUse))
        return std::wstring();
    if (nameLength > 256 || domainLength > 256) return std::wstring();

    std::wstring user;
    user.reserve(domainLength + 1 + nameLength);
    user.append(domain, domainLength);
    user.push_back(L'\\');
    user.append(name, nameLength);
    return user;
}

} // namespace winsys
