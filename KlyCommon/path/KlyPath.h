#ifndef KLY_PATH_H
#define KLY_PATH_H

#include "KlyExport.h"
#include "container/KlyString.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyUniquePtr.h"
#include "path/KlyFSPathRange.h"

class KlyFSOverlay;
class KlyPathRange;

// A file-system path that is always absolute and normalised.
//
// Windows: a drive (a letter and a colon) followed by components separated
// by '\'; the root of a drive is the drive alone ("C:"). Device build: '/'
// and components separated by '/'; the root is "/". No "." components, no
// resolvable ".." components, no empty components, no trailing separator.
//
// Relative text is resolved against the directory of the executable on
// Windows and against the working directory on the device build.
//
// Existence tests ask the mounted file-system overlays first (the overlay
// added last first) and the platform only when no overlay knows the path.
class KLY_EXPORT KlyPath
{
public:
    // The base directory itself (the empty text normalised).
    KlyPath();
    KlyPath(kly::container::String const& text);
    KlyPath(char const* text);
    // child normalised relative to parent; an absolute child stands alone.
    KlyPath(KlyPath const& parent, kly::container::String const& child);
    KlyPath(KlyPath const& parent, char const* child);
    // Copies without normalising.
    KlyPath(KlyPath const& other);
    KlyPath& operator=(KlyPath const& other);
    ~KlyPath();

    // Replace and normalise.
    KlyPath& operator=(kly::container::String const& text);
    KlyPath& operator=(char const* text);

    // Append the separator and the child, then normalise (so ".." goes up).
    // The child always counts as relative, even when it names a drive.
    KlyPath& operator+=(kly::container::String const& child);
    KlyPath& operator+=(char const* child);
    bool toChild(kly::container::String const& child);
    bool toChild(char const* child);
    // Append the range's current entry; an empty range changes nothing and
    // toChild then answers false.
    KlyPath& operator+=(KlyPathRange const& range);
    bool toChild(KlyPathRange const& range);

    // Removes the last component; false (path unchanged) without a parent.
    bool toParent();
    // True when the path is longer than its root.
    bool hasParent() const;
    // Splits at the last separator. Without a parent, parent is the whole
    // path and child is empty.
    void splitChildName(KlyPath& parent, kly::container::String& child) const;
    // As splitChildName, then splits the child at its last '.': a child
    // without '.' is the name alone, a child whose only '.' is its first
    // character gives an empty name.
    void splitChildNameExt(KlyPath& parent, kly::container::String& name,
                           kly::container::String& extension) const;

    // The path is not empty.
    bool isValid() const;
    bool isExisting() const;
    bool isFile() const;
    bool isDirectory() const;

    // Creates the directory and every missing parent on the platform's file
    // system. False on the first failure, or when a prefix exists there but
    // is not a directory.
    bool mkdir() const;
    // Deletes a file, or a directory with everything in it, from the
    // platform's file system. Symbolic links are removed themselves, never
    // followed. A path that exists nowhere gives true; one that exists only
    // inside a read-only overlay gives false.
    bool remove() const;

    kly::container::String const& getString() const { return m_path; }
    // Copies the path into out and returns out.
    kly::container::String& getString(kly::container::String& out) const;

private:
    void normalize(kly::container::String const* base, char const* text, bool forceRelative);
    void appendChild(char const* child);
    // Sets the text as it is (already normalised).
    void setRaw(char const* text, unsigned bytes);

    kly::container::String m_path;
};

// The entries of a directory across every mounted overlay and the platform,
// optionally filtered by a file-name pattern. Each name is listed once, from
// the first source (overlays in list order, then the platform) that has it.
// "." and ".." are never listed.
class KLY_EXPORT KlyPathRange
{
public:
    explicit KlyPathRange(KlyPath const& directory);
    KlyPathRange(KlyPath const& directory, kly::container::String const& pattern);
    KlyPathRange(kly::container::String const& directory, kly::container::String const& pattern);
    KlyPathRange(char const* directory, char const* pattern);
    ~KlyPathRange();
    KlyPathRange(KlyPathRange const&) = delete;
    KlyPathRange& operator=(KlyPathRange const&) = delete;

    bool empty() const;
    // The current entry's name; an empty String when the range is empty.
    kly::container::String const& front() const;
    void popFront();

    KlyPath const& getDirectory() const { return m_directory; }

private:
    void start();
    // Opens the source at the current position of the walk.
    void openSource();
    // Skips entries that must not be listed and moves on to the next source
    // when one is exhausted.
    void settle();
    bool inVisited(kly::container::String const& name) const;
    void addVisited(KlyFSOverlay const* overlay);

    KlyFSOverlay const* m_overlay;
    bool m_platformTurn;
    kly::UniquePtr<KlyFSPathRange> m_source;
    kly::memory::GrowArray<KlyFSOverlay const*> m_visited;
    KlyPath m_directory;
    kly::container::String m_pattern;
};

#endif
