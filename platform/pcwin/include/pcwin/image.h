// CImage as the controls use it: a 24-bit picture that loads BMP files and
// saves JPEG (libjpeg-turbo, quality 75, 96 dots per inch) or BMP, the
// format chosen by the file name's extension as the Windows image library
// chooses its encoder.
//
// Rows are kept top-down with 4-byte aligned strides: GetBits() is the top
// row and GetPitch() is positive.
#pragma once

#include <pcwin/variant.h>
#include <pcwin/win32.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pcwin
{

class CImage
{
  public:
    // A black picture of width x height; only 24 bits per pixel.
    BOOL Create(int width, int height, int bpp);
    void Destroy();
    bool IsNull() const { return width_ == 0; }
    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }
    int GetBPP() const { return IsNull() ? 0 : 24; }
    int GetPitch() const { return static_cast<int>(pitch_); }
    uint8_t *GetBits() { return bits_.data(); }
    const uint8_t *GetBits() const { return bits_.data(); }

    // A 24-bit BI_RGB BMP file (a Windows path), either row order.
    HRESULT Load(const std::string &path);
    // ".jpg", ".jpeg", ".jpe" and ".jfif" save JPEG, ".bmp" BMP; any other
    // extension fails. The file is written whole or not at all.
    HRESULT Save(const std::string &path) const;

    // The JPEG of the picture, in memory; empty on failure.
    std::vector<uint8_t> EncodeJpeg(int quality = 75) const;

  private:
    int width_ = 0, height_ = 0;
    size_t pitch_ = 0;
    std::vector<uint8_t> bits_;
};

} // namespace pcwin
