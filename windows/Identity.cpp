/*
 * Answers questions about a process through a handle the caller has already opened: its creation
 * time, the pid it inherited from, its image path and its account. The path and account lookups
 * run under the stall guard, so a call that does not return costs the caller a bounded wait.
 * Failures come back as false, 0 or an empty string. Account names are kept in the shared cache by
 * the bytes of their SID.
 */
#include "windows/Identity.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace winsys {

namespace {

// Most image paths fit the first buffer; the second has room for the
// longest path the system knows.
constexpr std::uint32_t kShortImageUnits = 1024;
constexpr std::uint32_t kLongImageUnits = 32768;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;

// Size goes in as the buffer's capacity and comes back as the length without the terminator. An
// empty result leaves the reason in the thread's last error, which GetProcessImagePath reads to
// decide on a larger buffer.
std::wstring ReadImagePath(win::Handle process, std::uint32_t units) {
    std::wstring buffer(units, L'\0');
    std::uint32_t size = units;
    if (!win::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return std::wstring();
    buffer.resize(size < units ? size : units);
    return buffer;
}

// A SID: a revision, the count of its sub-authorities, a six-byte
// authority, then four bytes per sub-authority.
constexpr std::size_t kSidHeaderBytes = 8;
constexpr std::size_t kSidMaxSubAuthorities = 15;

} // namespace

bool ProcessCreationTime(win::Handle process, std::uint64_t& creationTime) {
    std::uint64_t exitTime = 0, kernelTime = 0, userTime = 0;
    return win::GetProcessTimes(process, &creationTime, &exitTime, &kernelTime, &userTime);
}

// 0 when the query fails. The pid is the one recorded at creation: that process may have ended
// since, and its pid may have been reused.
win::Pid InheritedFromPid(win::Handle process) {
    std::uint8_t information[win::kProcessBasicInformationSize] = {};
    std::uint32_t returned = 0;
    if (win::NtQueryInformationProcess(process, win::kProcessBasicInformation, information,
                                       sizeof information, &returned) != win::kStatusSuccess)
        return 0;
    std::uint64_t parent = 0;
    std::memcpy(&parent, information + win::kInheritedFromPidOffset, sizeof parent);
    return static_cast<win::Pid>(parent);
}

// Empty both when the path cannot be read and when the guard gave up waiting.
std::wstring GetProcessImagePath(win::Handle process, StallGuard& guard) {
    return Guarded<std::wstring>(guard,
                                 [process] {
                                     std::wstring path = ReadImagePath(process, kShortImageUnits);
                                     if (path.empty() &&
                                         win::GetLastError() == kErrorInsufficientBuffer)
                                         path = ReadImagePath(process, kLongImageUnits);
                                     return path;
                                 })
        .value_or(std::wstring());
}

std::wstring GetProcessUser(win::Handle process, AccountCache& accounts, StallGuard& guard) {
    win::Handle tokenValue = 0;
    if (!win::OpenProcessToken(process, win::kTokenQuery, &tokenValue)) return std::wstring();
    win::ScopedHandle token(tokenValue);

    std::uint32_t needed = 0;
    // Called without a buffer only to learn the size needed, so its failure is expected.
    win::GetTokenInformation(token.Get(), win::kTokenUser, nullptr, 0, &needed);
    if (needed < sizeof(void*)) return std::wstring();
    std::vector<unsigned char> tokenUser(needed, 0);
    if (!win::GetTokenInformation(token.Get(), win::kTokenUser, tokenUser.data(), needed, &needed))
        return std::wstring();
    const unsigned char* sid = nullptr;
    std::memcpy(&sid, tokenUser.data(), sizeof sid);
    // The SID lies in the record; it is the key of the cache, as long as
    // its count of sub-authorities says, within the record.
    const unsigned char* const end = tokenUser.data() + tokenUser.size();
    // The header must fit before sid[1] is read. With 5 sub-authorities the SID takes 8 + 4 * 5 =
    // 28 bytes.
    if (sid < tokenUser.data() || sid + kSidHeaderBytes > end || sid[1] > kSidMaxSubAuthorities ||
        sid + kSidHeaderBytes + 4 * static_cast<std::size_t>(sid[1]) > end)
        return std::wstring();
    const std::string key(reinterpret_cast<const char*>(sid),
                          kSidHeaderBytes + 4 * static_cast<std::size_t>(sid[1]));

    std::lock_guard<std::mutex> lock(accounts.mutex);
    // The empty entry goes in before the lookup, so a failed or overrun lookup is remembered as
    // empty and not repeated. The lock stays held throughout: other workers wait, and one SID is
    // looked up once.
    const auto entry = accounts.bySid.try_emplace(key);
    if (!entry.second) return entry.first->second;
    // The key is copied in, because a lookup left behind can outlive this call.
    std::optional<std::wstring> user = Guarded<std::wstring>(guard, [key] {
        wchar_t name[256];
        wchar_t domain[256];
        std::uint32_t nameLength = 256;
        std::uint32_t domainLength = 256;
        std::uint32_t sidUse = 0;
        if (!win::LookupAccountSidW(nullptr, key.data(), name, &nameLength, domain, &domainLength,
                                    &sidUse))
            return std::wstring();
        if (nameLength > 256 || domainLength > 256) return std::wstring();
        std::wstring account;
        // For NT AUTHORITY\SYSTEM this is 12 + 1 + 6 = 19 characters.
        account.reserve(domainLength + 1 + nameLength);
        account.append(domain, domainLength);
        account.push_back(L'\\');
        account.append(name, nameLength);
        return account;
    });
    if (user) entry.first->second = std::move(*user);
    return entry.first->second;
}

} // namespace winsys
