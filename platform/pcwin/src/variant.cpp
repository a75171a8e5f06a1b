// Automation value coercion.
#include <pcwin/variant.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace pcwin
{

Variant Variant::I2(int16_t v)
{
    Variant r;
    r.vt_ = VT_I2;
    r.num_ = v;
    return r;
}
Variant Variant::I4(int32_t v)
{
    Variant r;
    r.vt_ = VT_I4;
    r.num_ = v;
    return r;
}
Variant Variant::R8(double v)
{
    Variant r;
    r.vt_ = VT_R8;
    r.real_ = v;
    return r;
}
Variant Variant::Bool(bool v)
{
    Variant r;
    r.vt_ = VT_BOOL;
    r.num_ = v ? VARIANT_TRUE : VARIANT_FALSE;
    return r;
}
Variant Variant::Str(std::string v)
{
    Variant r;
    r.vt_ = VT_BSTR;
    r.str_ = std::move(v);
    return r;
}
Variant Variant::Null()
{
    Variant r;
    r.vt_ = VT_NULL;
    return r;
}

std::string HResultName(HRESULT hr)
{
    struct Name {
        HRESULT hr;
        const char *name;
    };
    // Known codes map to their symbolic names; any other code is printed as "0x" and eight
    // uppercase hex digits, which fits the 16-byte buffer.
    static const Name names[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_FAIL, "E_FAIL"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
        {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND"},
        {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
        {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
        {DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE"},
        {DISP_E_EXCEPTION, "DISP_E_EXCEPTION"},
        {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
        {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
        {DISP_E_PARAMNOTOPTIONAL, "DISP_E_PARAMNOTOPTIONAL"},
    };
    for (const Name &n : names)
        if (n.hr == hr)
            return n.name;
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

namespace
{

// Round half to even, as the automation conversions do.
double bankers_round(double v)
{
    // nearbyint follows the current rounding mode; under round-to-nearest, 2.5 gives 2 and 3.5
    // gives 4.
    double r = std::nearbyint(v); // the default rounding mode is to nearest even
    return r;
}

// Each numeric kind widens to double and VT_EMPTY counts as 0; only text is parsed, and any other
// kind is a type mismatch.
HRESULT number_of(const Variant &in, double *out)
{
    switch (in.vt()) {
    case VT_EMPTY:
        *out = 0;
        return S_OK;
    case VT_I2:
        *out = in.i2();
        return S_OK;
    case VT_I4:
        *out = in.i4();
        return S_OK;
    case VT_R8:
        *out = in.r8();
        return S_OK;
    case VT_BOOL:
        *out = in.boolVal();
        return S_OK;
    case VT_BSTR: {
        const std::string &s = in.bstr();
        const char *p = s.c_str();
        // Leading spaces and tabs are skipped; an empty or all-blank string is a mismatch, not
        // zero.
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            return DISP_E_TYPEMISMATCH;
        // errno is reset so that an ERANGE seen below comes from this strtod call.
        errno = 0;
        char *end = nullptr;
        double v = strtod(p, &end);
        while (end && (*end == ' ' || *end == '\t'))
            end++;
        // Trailing blanks are allowed, but no digits, any other trailing character, or NaN is a
        // mismatch: " 12 " gives 12 and "12a" fails.
        if (end == p || !end || *end || std::isnan(v))
            return DISP_E_TYPEMISMATCH;
        // An infinite result, or one strtod flags with ERANGE (such as "1e400"), is reported as
        // overflow.
        if (std::isinf(v) || errno == ERANGE)
            return DISP_E_OVERFLOW;
        // strtod also reads hexadecimal and "inf"; automation text is decimal.
        for (const char *q = p; q < end; q++)
            if (*q == 'x' || *q == 'X' || *q == 'n' || *q == 'N')
                return DISP_E_TYPEMISMATCH;
        *out = v;
        return S_OK;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

std::string format_real(double v)
{
    char buf[64];
    for (int prec = 1; prec <= 17; prec++) {
        snprintf(buf, sizeof buf, "%.*g", prec, v);
        if (strtod(buf, nullptr) == v)
            break;
    }
    return buf;
}

} // namespace

HRESULT VariantChangeType(Variant *out, const Variant &in, VARTYPE vt)
{
    if (!out)
        return E_INVALIDARG;
    // An identical type is copied as is; this comes before the null check, so Null to Null
    // succeeds.
    if (in.vt() == vt) {
        *out = in;
        return S_OK;
    }
    // Null converts to no other type.
    if (in.vt() == VT_NULL)
        return DISP_E_TYPEMISMATCH;
    switch (vt) {
    case VT_I2:
    case VT_I4: {
        double v;
        HRESULT hr = number_of(in, &v);
        if (FAILED(hr))
            return hr;
        // Rounding comes before the range check: 32767.4 becomes 32767 and fits VT_I2, while
        // 32767.5 rounds to the even 32768 and overflows.
        v = bankers_round(v);
        double lo = vt == VT_I2 ? -32768.0 : -2147483648.0;
        double hi = vt == VT_I2 ? 32767.0 : 2147483647.0;
        // NaN compares false with every bound; no integer holds it.
        if (std::isnan(v) || v < lo || v > hi)
            return DISP_E_OVERFLOW;
        *out = vt == VT_I2 ? Variant::I2(static_cast<int16_t>(v))
                           : Variant::I4(static_cast<int32_t>(v));
        return S_OK;
    }
    case VT_R8: {
        double v;
        HRESULT hr = number_of(in, &v);
        if (FAILED(hr))
            return hr;
        *out = Variant::R8(v);
        return S_OK;
    }
    case VT_BOOL: {
        // "true" and "false" in any case are accepted before any number parse; other text goes
        // through number_of, so "0" is false, "2" is true and "yes" is a mismatch.
        if (in.vt() == VT_BSTR) {
            if (strcasecmp(in.bstr().c_str(), "true") == 0) {
                *out = Variant::Bool(true);
                return S_OK;
            }
            if (strcasecmp(in.bstr().c_str(), "false") == 0) {
                *out = Variant::Bool(false);
                return S_OK;
            }
        }
        double v;
        HRESULT hr = number_of(in, &v);
        if (FAILED(hr))
            return hr;
        *out = Variant::Bool(v != 0);
        return S_OK;
    }
    // I2 and I4 are formatted with to_string, R8 with the shortest text that reads back, and Bool
    // as "True" or "False".
    case VT_BSTR:
        switch (in.vt()) {
        case VT_EMPTY:
            *out = Variant::Str("");
            return S_OK;
        case VT_I2:
            *out = Variant::Str(std::to_string(in.i2()));
            return S_OK;
        case VT_I4:
            *out = Variant::Str(std::to_string(in.i4()));
            return S_OK;
        case VT_R8:
            *out = Variant::Str(format_real(in.r8()));
            return S_OK;
        case VT_BOOL:
            *out = Variant::Str(in.boolVal() ? "True" : "False");
            return S_OK;
        default:
            return DISP_E_TYPEMISMATCH;
        }
    // Any source type converts to an empty value.
    case VT_EMPTY:
        *out = Variant();
        return S_OK;
    // An unlisted target type is reported as a bad variant type, which is distinct from a
    // mismatch.
    default:
        return DISP_E_BADVARTYPE;
    }
}

std::string VariantToString(const Variant &v)
{
    // Null is special-cased because VariantChangeType refuses to convert it; any other failed
    // conversion shows "?".
    if (v.vt() == VT_NULL)
        return "null";
    Variant s;
    if (FAILED(VariantChangeType(&s, v, VT_BSTR)))
        return "?";
    return s.bstr();
}

} // namespace pcwin
