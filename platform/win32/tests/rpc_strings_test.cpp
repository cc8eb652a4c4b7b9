// The RPC run time's string helpers: UUID text both ways and string bindings.
#include <gtest/gtest.h>
#include <rpc.h>

#include <cstring>
#include <string>

namespace {

// Composes an ncalrpc binding from the given parts and returns its text, or "(null)" when no
// string came back. It also checks that RpcStringFreeW succeeds and sets the pointer to null.
std::wstring compose(const wchar_t* uuid, const wchar_t* endpoint, const wchar_t* options = nullptr,
                     const wchar_t* address = nullptr) {
  RPC_WSTR binding = nullptr;
  EXPECT_EQ(RpcStringBindingComposeW(const_cast<RPC_WSTR>(uuid), const_cast<RPC_WSTR>(L"ncalrpc"),
                                     const_cast<RPC_WSTR>(address), const_cast<RPC_WSTR>(endpoint),
                                     const_cast<RPC_WSTR>(options), &binding),
            RPC_S_OK);
  std::wstring text = binding ? binding : L"(null)";
  EXPECT_EQ(RpcStringFreeW(&binding), RPC_S_OK);
  EXPECT_EQ(binding, nullptr);
  return text;
}

TEST(RpcStrings, UuidTextRoundTripsInLowerCase) {
  UUID uuid{0x1A2B3C4D, 0x5E6F, 0x7081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}};
  RPC_WSTR text = nullptr;
  ASSERT_EQ(UuidToStringW(&uuid, &text), RPC_S_OK);
  // The UUID prints in lower case, and the first two bytes of Data4 form the fourth group.
  EXPECT_EQ(std::wstring(text), L"1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809");
  UUID back{};
  EXPECT_EQ(UuidFromStringW(text, &back), RPC_S_OK);
  EXPECT_EQ(std::memcmp(&back, &uuid, sizeof uuid), 0);
  RpcStringFreeW(&text);
  // Text wrapped in braces is rejected.
  EXPECT_EQ(UuidFromStringW(const_cast<RPC_WSTR>(L"{1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809}"), &back),
            RPC_S_INVALID_STRING_UUID);
  // Set to -1 first, so the final check proves that UuidIsNil wrote the status.
  RPC_STATUS status = -1;
  EXPECT_FALSE(UuidIsNil(&uuid, &status));
  UUID nil{};
  EXPECT_TRUE(UuidIsNil(&nil, &status));
  EXPECT_EQ(status, RPC_S_OK);
}

TEST(RpcStrings, BindingsCarryTheirPartsInTheirPlaces) {
  // With no UUID there is no '@' part, and the endpoint goes in brackets. With no endpoint only
  // the protocol and its colon are left. Options follow the endpoint after a comma inside the
  // brackets, and the address comes before them.
  EXPECT_EQ(compose(nullptr, L"E"), L"ncalrpc:[E]");
  EXPECT_EQ(compose(L"1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809", L"E"),
            L"1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809@ncalrpc:[E]");
  EXPECT_EQ(compose(nullptr, nullptr), L"ncalrpc:");
  EXPECT_EQ(compose(nullptr, L"E", L"o=1", L"host"), L"ncalrpc:host[E,o=1]");
  RPC_WSTR binding = nullptr;
  // With no protocol sequence at all, composing fails with RPC_S_INVALID_ARG.
  EXPECT_EQ(RpcStringBindingComposeW(nullptr, nullptr, nullptr, nullptr, nullptr, &binding), RPC_S_INVALID_ARG);
}

}  // namespace
