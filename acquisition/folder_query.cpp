// Asking for a folder's path with a buffer that grows to fit it.
#include "acquisition/folder_query.h"

namespace activation {

std::u16string QueryFolder(const FolderQuery& query) {
    std::u16string buffer(kFolderQueryFirstCapacity, u'\0');
    std::uint32_t length = query(static_cast<std::uint32_t>(buffer.size()), buffer.data());
    // Cutting to a count larger than the buffer would read past what was
    // written: a longer path is asked for again, as often as it keeps growing.
    while (length > buffer.size()) {
        buffer.assign(length, u'\0');
        length = query(static_cast<std::uint32_t>(buffer.size()), buffer.data());
    }
    buffer.resize(length);
    return buffer;
}

}  // namespace activation
