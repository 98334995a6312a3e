#pragma once

// Raster pictures: PNG reading and writing through libpng and text drawn with the built-in font through
// FreeType. Neither library's header is seen outside image.cpp.

#include "core/utility/color32.h"

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>
#include <vector>

class QString;

namespace Merix::Core {

/// A width × height picture of Color32 pixels, row by row from the top: pixel (x, y) is element
/// x + width · y. Owners read and write the three fields directly; the pixel count always equals
/// width · height. Failures are reported as critical messages; nothing throws except allocation.
class Image
{
public:
    /// The text font, shared by the process through InlineSingleton<Image::FontManager>::Instance(). Its
    /// size is global: every caller sets the size it wants before drawing. Not for concurrent use.
    class FontManager
    {
    public:
        struct Private;

        /// Loads the font from the library's resources at size 14.
        FontManager();
        ~FontManager();
        FontManager(const FontManager&) = delete;
        FontManager& operator=(const FontManager&) = delete;

        /// Size in points at 96 dots per inch.
        void setFontSize(std::int32_t size);
        /// The pixel height callers use for line spacing: size · 96 / 72 in integers.
        std::int32_t getFontHeight() const { return m_FontSize * 96 / 72; }
        /// False when the font could not be loaded; text drawing then draws nothing.
        bool isLoaded() const;

        std::int32_t m_FontSize = 14;
        std::unique_ptr<Private> m_pPrivate;
    };

    /// width × height pixels (0, 0, 0, 0).
    Image(std::int32_t width, std::int32_t height);
    /// Reads a PNG file as 8-bit RGBA; a file that cannot be read gives a 0 × 0 image.
    explicit Image(const QByteArray& path);

    /// Writes an 8-bit RGBA PNG file, replacing the file only once the whole picture is written. False (with
    /// a critical message) when it could not be written.
    bool save(const QByteArray& path) const;

    /// Draws `text` with its baseline starting at column x, row y, blending `color` by the glyphs' coverage.
    /// One glyph per UTF-16 unit, no kerning, no line breaks.
    void drawText(int x, int y, const QString& text, const Color32& color);

    std::int32_t m_Width = 0;
    std::int32_t m_Height = 0;
    std::vector<Color32> m_Pixels;
};

} // namespace Merix::Core
