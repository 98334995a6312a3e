#include "core/utility/image.h"

#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/inline_singleton.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <limits>
#include <new>

#include <sys/stat.h>

namespace Merix::Core {

namespace {

QString pathText(const QByteArray& path)
{
    return QString::fromLocal8Bit(path);
}

// libpng reports errors by a long jump back into the function that armed the jump buffer. These records and
// the functions that arm the buffer hold nothing with a destructor, so a jump skips no clean-up.

struct PngReadState
{
    std::FILE* file = nullptr;
    /// The file's size, which bounds the pixels it can hold.
    std::uint64_t fileBytes = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Image* image = nullptr;
};

enum class ReadResult { Ok, LibpngError, TooLarge, MoreThanTheFileHolds };

/// The most bytes that deflate, the PNG's only compression, makes of one byte: a file cannot unpack to more than
/// this many times its size, so a header that announces more pixels lies (a damaged or hostile file), and its
/// pixels are never sized.
constexpr std::uint64_t kMostInflatedBytesPerByte = 1032;

/// Sizes the pixels before the rows arrive; refuses pictures whose pixel count leaves the signed 32-bit range.
bool allocatePixels(Image* image, png_uint_32 width, png_uint_32 height)
{
    const std::uint64_t count = std::uint64_t(width) * std::uint64_t(height);
    if (width > png_uint_32(std::numeric_limits<std::int32_t>::max())
        || height > png_uint_32(std::numeric_limits<std::int32_t>::max())
        || count > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
        return false;
    image->m_Pixels.assign(static_cast<std::size_t>(count), Color32());
    image->m_Width = static_cast<std::int32_t>(width);
    image->m_Height = static_cast<std::int32_t>(height);
    return true;
}

png_bytep rowPointer(Image* image, png_uint_32 row)
{
    return reinterpret_cast<png_bytep>(image->m_Pixels.data() + std::size_t(row) * std::size_t(image->m_Width));
}

ReadResult decodePng(PngReadState* state)
{
    if (setjmp(png_jmpbuf(state->png)))
        return ReadResult::LibpngError;

    png_init_io(state->png, state->file);
    png_read_info(state->png, state->info);
    const png_uint_32 width = png_get_image_width(state->png, state->info);
    const png_uint_32 height = png_get_image_height(state->png, state->info);
    const int colorType = png_get_color_type(state->png, state->info);
    const int bitDepth = png_get_bit_depth(state->png, state->info);
    // The rows' bytes as stored, before any expansion to RGBA.
    const std::uint64_t storedBits
        = std::uint64_t(width) * std::uint64_t(png_get_channels(state->png, state->info)) * std::uint64_t(bitDepth);
    if (height != 0 && storedBits / 8 > kMostInflatedBytesPerByte * state->fileBytes / std::uint64_t(height))
        return ReadResult::MoreThanTheFileHolds;

    // Whatever the file holds, the rows arrive as 8-bit RGBA.
    if (bitDepth == 16)
        png_set_strip_16(state->png);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(state->png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(state->png);
    if (png_get_valid(state->png, state->info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(state->png);
    if (colorType == PNG_COLOR_TYPE_RGB || colorType == PNG_COLOR_TYPE_PALETTE || colorType == PNG_COLOR_TYPE_GRAY)
        png_set_filler(state->png, 0xff, PNG_FILLER_AFTER);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(state->png);
    // Interlaced files arrive in several passes over the rows; libpng merges them into whole rows.
    const int passes = png_set_interlace_handling(state->png);
    png_read_update_info(state->png, state->info);

    if (png_get_rowbytes(state->png, state->info) != png_size_t(width) * 4)
        png_error(state->png, "unexpected row layout");
    if (!allocatePixels(state->image, width, height))
        return ReadResult::TooLarge;
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 row = 0; row < height; ++row)
            png_read_row(state->png, rowPointer(state->image, row), nullptr);
    png_read_end(state->png, nullptr);
    return ReadResult::Ok;
}

struct PngWriteState
{
    png_structp png = nullptr;
    png_infop info = nullptr;
    const Image* image = nullptr;
    std::vector<unsigned char>* bytes = nullptr;
};

void appendPngBytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
    bool outOfMemory = false;
    try {
        state->bytes->insert(state->bytes->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    if (outOfMemory)
        png_error(png, "out of memory");
}

void flushNothing(png_structp) { }

bool encodePng(PngWriteState* state)
{
    if (setjmp(png_jmpbuf(state->png)))
        return false;

    png_set_write_fn(state->png, state, &appendPngBytes, &flushNothing);
    const auto width = static_cast<png_uint_32>(state->image->m_Width);
    const auto height = static_cast<png_uint_32>(state->image->m_Height);
    png_set_IHDR(state->png, state->info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(state->png, state->info);
    for (png_uint_32 row = 0; row < height; ++row)
        png_write_row(
            state->png, reinterpret_cast<png_const_bytep>(state->image->m_Pixels.data() + std::size_t(row) * width));
    png_write_end(state->png, nullptr);
    return true;
}

} // namespace

struct Image::FontManager::Private
{
    QByteArray m_FontData;
    FT_Library m_Library = nullptr;
    FT_Face m_Face = nullptr;
};

Image::FontManager::FontManager()
    : m_pPrivate(std::make_unique<Private>())
{
    QFile font;
    if (!openDataFile(font, QStringLiteral(":/font_resources/Roboto-Regular.ttf"))) {
        qCritical() << "Did not find font file!";
    } else {
        m_pPrivate->m_FontData = font.readAll();
        if (FT_Init_FreeType(&m_pPrivate->m_Library) != 0) {
            m_pPrivate->m_Library = nullptr;
            qCritical() << "Failed to initialize freetype!";
            return;
        }
        // The face reads from the bytes in place: they live as long as the private data.
        if (FT_New_Memory_Face(m_pPrivate->m_Library,
                reinterpret_cast<const FT_Byte*>(m_pPrivate->m_FontData.constData()),
                static_cast<FT_Long>(m_pPrivate->m_FontData.size()), 0, &m_pPrivate->m_Face)
            != 0) {
            m_pPrivate->m_Face = nullptr;
            qCritical() << "Failed to load font!";
        }
    }
    setFontSize(14);
}

Image::FontManager::~FontManager()
{
    // Ending the library releases the face; the font bytes go with the private data afterwards.
    if (m_pPrivate->m_Library)
        FT_Done_FreeType(m_pPrivate->m_Library);
}

void Image::FontManager::setFontSize(std::int32_t size)
{
    m_FontSize = size;
    if (m_pPrivate->m_Face)
        FT_Set_Char_Size(m_pPrivate->m_Face, 0, static_cast<FT_F26Dot6>(size) * 64, 96, 96);
}

bool Image::FontManager::isLoaded() const
{
    return m_pPrivate->m_Face != nullptr;
}

Image::Image(std::int32_t width, std::int32_t height)
    : m_Width(std::max(width, 0))
    , m_Height(std::max(height, 0))
    , m_Pixels(std::size_t(m_Width) * std::size_t(m_Height))
{ }

Image::Image(const QByteArray& path)
{
    // What is no regular file is refused by its kind: a FIFO would keep the read waiting for a writer, a device be
    // read without end.
    FileReadRefusal refusal;
    std::FILE* file = openDataFileStream(pathText(path), &refusal);
    if (!file) {
        if (refusal.notRegular)
            qCritical().noquote() << QStringLiteral("Could not open file %1: %2").arg(pathText(path), refusal.cause);
        else
            qCritical() << "Could not open file " << pathText(path) << "!";
        return;
    }
    PngReadState state;
    state.file = file;
    state.image = this;
    struct stat status
    { };
    state.fileBytes = ::fstat(::fileno(file), &status) == 0 ? std::uint64_t(status.st_size) : 0;
    state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!state.png) {
        qCritical() << "png_create_read_struct failed!";
        std::fclose(file);
        return;
    }
    state.info = png_create_info_struct(state.png);
    if (!state.info) {
        png_destroy_read_struct(&state.png, nullptr, nullptr);
        qCritical() << "png_create_info_struct failed!";
        std::fclose(file);
        return;
    }

    ReadResult result = ReadResult::LibpngError;
    try {
        result = decodePng(&state);
    } catch (...) {
        png_destroy_read_struct(&state.png, &state.info, nullptr);
        std::fclose(file);
        m_Width = m_Height = 0;
        m_Pixels = {};
        throw;
    }
    png_destroy_read_struct(&state.png, &state.info, nullptr);
    std::fclose(file);
    if (result != ReadResult::Ok) {
        // A picture read only in part is no picture: keep nothing of it.
        m_Width = 0;
        m_Height = 0;
        m_Pixels = {};
        if (result == ReadResult::MoreThanTheFileHolds)
            qCritical().noquote() << QStringLiteral("Error while reading file %1: it announces more pixels than its %2 "
                                                    "bytes can hold.")
                                         .arg(pathText(path))
                                         .arg(state.fileBytes);
        else
            qCritical() << "Error while reading file " << pathText(path) << "!";
    }
}

bool Image::save(const QByteArray& path) const
{
    PngWriteState state;
    state.image = this;
    state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!state.png) {
        qCritical() << "png_create_write_struct failed!";
        return false;
    }
    state.info = png_create_info_struct(state.png);
    if (!state.info) {
        qCritical() << "png_create_info_struct failed!";
        png_destroy_write_struct(&state.png, nullptr);
        return false;
    }
    std::vector<unsigned char> bytes;
    bytes.reserve(m_Pixels.size() + 1024);
    state.bytes = &bytes;
    bool encoded = false;
    try {
        encoded = encodePng(&state);
    } catch (...) {
        png_destroy_write_struct(&state.png, &state.info);
        throw;
    }
    png_destroy_write_struct(&state.png, &state.info);
    if (!encoded) {
        qCritical() << "Error while writing file " << pathText(path) << "!";
        return false;
    }

    // The old picture stays until the new one is complete on disk.
    SaveFile file(pathText(path));
    if (!openReplacing(file)) {
        qCritical().noquote()
            << QStringLiteral("Could not open file \"%1\" for writing! (%2)").arg(pathText(path), file.errorString());
        return false;
    }
    if (file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) != qint64(bytes.size())
        || !commitWhole(file)) {
        qCritical().noquote() << QStringLiteral("Error while writing file \"%1\"! (%2)")
                                     .arg(pathText(path), fileSystemReason(file.targetPath(), file.errorString()));
        return false;
    }
    return true;
}

void Image::drawText(int x, int y, const QString& text, const Color32& color)
{
    FontManager& fonts = InlineSingleton<FontManager>::Instance();
    FT_Face face = fonts.m_pPrivate->m_Face;
    if (!face || m_Width <= 0 || m_Height <= 0)
        return;
    const Math::vec4f ink = color.asRgbaF();
    std::int64_t penX = x;
    for (const QChar unit : text) {
        if (FT_Load_Glyph(face, FT_Get_Char_Index(face, unit.unicode()), FT_LOAD_DEFAULT) != 0
            || FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
            continue;
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        const std::int64_t left = std::clamp<std::int64_t>(penX + slot->bitmap_left, 0, m_Width - 1);
        const std::int64_t top = std::clamp<std::int64_t>(std::int64_t(y) - slot->bitmap_top, 0, m_Height - 1);
        const std::int64_t right = std::min<std::int64_t>(left + bitmap.width, m_Width);
        const std::int64_t bottom = std::min<std::int64_t>(top + bitmap.rows, m_Height);
        if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.buffer) {
            const std::int64_t pitch = bitmap.pitch;
            for (std::int64_t row = top; row < bottom; ++row) {
                // A negative pitch stores the rows from the bottom up.
                const std::int64_t bitmapRow = pitch >= 0 ? row - top : std::int64_t(bitmap.rows) - 1 - (row - top);
                const unsigned char* coverage = bitmap.buffer + bitmapRow * (pitch >= 0 ? pitch : -pitch);
                Color32* pixels = m_Pixels.data() + row * m_Width;
                for (std::int64_t column = left; column < right; ++column) {
                    const float a = static_cast<float>(coverage[column - left]) / 255.0f;
                    const Math::vec4f old = pixels[column].asRgbaF();
                    Math::vec4f blended;
                    for (int c = 0; c < 4; ++c)
                        blended[c] = a * ink[c] + (1.0f - a) * old[c];
                    blended[3] += 0.000001f;
                    pixels[column] = Color32(blended);
                }
            }
        }
        penX += slot->advance.x >> 6;
    }
}

} // namespace Merix::Core
