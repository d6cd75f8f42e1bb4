// The library validator must see each kind of damage to the handle table,
// the pools and their cursors; a validator that passes everything would
// make every test that relies on it worthless.
#include <functional>
#include <string>

#include "core/handles.h"
#include "core/validate.h"
#include "support/library_fixture.h"

namespace vmheap::test {
namespace {

// Checks that ValidateLibrary answers null for a sound library and non-null once a single rule is
// broken. SetUp leaves two regions held, a_ and b_, as the common starting point of both tests.
// One test releases and reserves through the library's own calls; the other writes straight into
// g_state, one damage per pass, and reloads the library between passes.
class ValidateLibraryTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        int size = 100;
        ASSERT_NE(VirtualReserve(&a_, size), nullptr);
        ASSERT_NE(VirtualReserve(&b_, size), nullptr);
        ASSERT_EQ(ValidateLibrary(), nullptr);
        check_library_at_end_ = false;  // the cases below break it on purpose
    }
    unsigned long a_ = 0, b_ = 0;
};

TEST_F(ValidateLibraryTest, SoundStateAfterReservesAndReleases) {
    // a_ was taken before b_, so its release opens a hole below a held handle and the cursors must
    // move back to it.
    VirtualRelease(&a_);
    EXPECT_EQ(ValidateLibrary(), nullptr);
    int size = 100;
    ASSERT_NE(VirtualReserve(&a_, size), nullptr);
    EXPECT_EQ(ValidateLibrary(), nullptr);
}

TEST_F(ValidateLibraryTest, SeesEachKindOfDamage) {
    LibraryState& s = g_state;
    struct Case {
        const char* what;
        // The lambdas capture by reference, so block, regionBase and a_ are read when damage()
        // runs, after the reattach, not when this table is built.
        std::function<void()> damage;
    } cases[] = {
        {"slot above 63 held", [&] { s.block->table[100] = s.regionBase + 5; }},
        {"slot inside a record", [&] { s.block->table[5] = reinterpret_cast<char*>(s.regionBase + 5) + 1; }},
        {"slot outside the pools", [&] { s.block->table[5] = &s; }},
        {"two slots, one record", [&] { s.block->table[5] = s.block->table[a_]; }},
        {"held region without base", [&] { region_of(a_)->base = nullptr; }},
        {"held region of size 0", [&] { region_of(a_)->size = 0; }},
        {"free region record not clear", [&] { s.regionBase[9].size = 4; }},
        {"free heap record not zero", [&] { s.heapBase[3].lastError = 16; }},
        {"held heap without regions",
         [&] {
             unsigned long h = 0;
             GetHeapObject(&h)->listUsed = sizeof(USEDMEMORY);
         }},
        {"next handle not the lowest free", [&] { s.nextHandle = 7; }},
        {"next handle -1 with slots free", [&] { s.nextHandle = -1; }},
        {"next region record not the lowest free", [&] { s.nextRegion = s.regionBase + 8; }},
        {"next heap record not the lowest free", [&] { s.nextHeap = nullptr; }},
    };
    for (const Case& c : cases) {
        // Start every case from the same sound state.
        DllMain(nullptr, kProcessDetach, nullptr);
        ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
        int size = 100;
        ASSERT_NE(VirtualReserve(&a_, size), nullptr);
        // Handles 0 and 1 are now held, so the lowest free is 2: a nextHandle of 7 is wrong, and
        // slot 5 is free to damage.
        ASSERT_NE(VirtualReserve(&b_, size), nullptr);
        // Proves the state sound first, so the non-null answer below comes from this case's
        // damage.
        ASSERT_EQ(ValidateLibrary(), nullptr) << c.what;
        c.damage();
        // Any complaint passes; which rule the validator reports is not compared.
        EXPECT_NE(ValidateLibrary(), nullptr) << c.what;
    }
}

}  // namespace
}  // namespace vmheap::test
