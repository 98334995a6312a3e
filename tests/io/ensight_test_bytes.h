#pragma once

// Builds "C Binary" geometry and variable files byte by byte for the reader tests.

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace Merix::Test {

class EnsightBytes
{
public:
    EnsightBytes& text(const std::string& value)
    {
        QByteArray record(80, ' ');
        std::memcpy(record.data(), value.data(), std::min<std::size_t>(value.size(), 80));
        m_bytes.append(record);
        return *this;
    }
    EnsightBytes& ints(std::initializer_list<std::int32_t> values)
    {
        for (const std::int32_t v : values)
            m_bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
        return *this;
    }
    EnsightBytes& floats(std::initializer_list<float> values)
    {
        for (const float v : values)
            m_bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
        return *this;
    }
    template <class T>
    EnsightBytes& values(const std::vector<T>& items)
    {
        static_assert(sizeof(T) == 4);
        m_bytes.append(reinterpret_cast<const char*>(items.data()), static_cast<qsizetype>(items.size() * sizeof(T)));
        return *this;
    }
    /// "C Binary", two descriptions and the id settings.
    EnsightBytes& geometryHeader(const std::string& nodeIds = "off", const std::string& elementIds = "off")
    {
        return text("C Binary")
            .text("first line")
            .text("second line")
            .text("node id " + nodeIds)
            .text("element id " + elementIds);
    }
    const QByteArray& bytes() const { return m_bytes; }
    bool save(const QString& path) const
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(m_bytes) == m_bytes.size();
    }

private:
    QByteArray m_bytes;
};

inline bool saveEnsightText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace Merix::Test
