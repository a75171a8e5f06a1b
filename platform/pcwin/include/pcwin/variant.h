// Automation values and their coercion rules: what a script hands a control
// and what it gets back. Conversions follow VariantChangeType: a number that
// does not fit the target gives DISP_E_OVERFLOW, text that is no number
// DISP_E_TYPEMISMATCH, fractions round half to even.
#pragma once

#include <pcwin/win32.h>

#include <string>

namespace pcwin
{

using VARTYPE = uint16_t;
using DISPID = int32_t;
using VARIANT_BOOL = int16_t;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = static_cast<HRESULT>(0x8002000F);

constexpr bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr)
{
    return hr < 0;
}

// The symbolic name of the error codes above ("DISP_E_OVERFLOW"), or the
// number in hexadecimal.
std::string HResultName(HRESULT hr);

class Variant
{
  public:
    Variant() = default;
    static Variant I2(int16_t v);
    static Variant I4(int32_t v);
    static Variant R8(double v);
    static Variant Bool(bool v);
    static Variant Str(std::string v); // UTF-8
    static Variant Null();

    VARTYPE vt() const { return vt_; }
    int16_t i2() const { return static_cast<int16_t>(num_); }
    int32_t i4() const { return static_cast<int32_t>(num_); }
    double r8() const { return real_; }
    VARIANT_BOOL boolVal() const { return static_cast<VARIANT_BOOL>(num_); }
    const std::string &bstr() const { return str_; }
    bool operator==(const Variant &) const = default;

  private:
    VARTYPE vt_ = VT_EMPTY;
    int64_t num_ = 0;
    double real_ = 0;
    std::string str_;
};

// Converts in to type vt into *out (out may alias in).
HRESULT VariantChangeType(Variant *out, const Variant &in, VARTYPE vt);
// Text of a value as a script would print it (booleans "True"/"False").
std::string VariantToString(const Variant &v);

} // namespace pcwin
