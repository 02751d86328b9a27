// A run's recovery journal on one module: the bytes it keeps around the image in the sectors it
// erases and the write protection it lifts, kept in the module's journal file while the flash
// lacks them; and the journal an earlier run left, found before the run touches anything.
#pragma once

#include "device_run.h"
#include "recovery_journal.h"

#include <optional>
#include <string>

class RunJournal : public flash::KeptBytes {
  public:
    // Loads what an earlier run left for module, if anything.
    RunJournal(const std::string& module, Command command, RunObserver& observer);

    const std::string& path() const { return file; }
    // What an earlier run left; empty when it left nothing (or it is settled).
    const std::optional<journal::Entry>& left() const { return earlier; }
    // Why this run's journal could not be kept; empty when it could.
    const std::string& problem() const { return error; }
    // Whether the file holds what the flash lacks (an earlier run's, or this one's).
    bool holdsSomething() const { return error.empty() && (earlier || !entry.empty()); }

    void beforeErase(const std::vector<flash::Extent>& kept, const std::uint8_t* flash) override;
    void stopWaits(const flash::Extent& erased) override;
    void restored() override;

    // The protection the run lifts, to be put back; kept before it is lifted.
    void protectionLifted(const journal::LiftedProtection& protection,
                          const flash::Identity& identity);
    void protectionRestored();

    // The earlier run's journal is settled: its bytes and protection are back, or superseded.
    void settleLeft();
    // The earlier run's protection no longer goes back (the user set another); its bytes stay.
    void dropLeftProtection();

  private:
    // The file holds what the run still has to put back, or is gone when that is nothing.
    bool update();

    std::string file;
    RunObserver& observer;
    journal::Entry entry;
    std::optional<journal::Entry> earlier;
    std::string error;
};

// "32768 bytes at 0x800000-0x807FFF" for spans of kept bytes.
std::string keptRangesText(const std::vector<flash::Extent>& spans);

// What a journal holds, in words: its bytes, its protection.
std::string journalContentText(const journal::Entry& entry, const flash::Identity& identity);

// "tavikflash protect --lower 8M": what sets the protection the registers hold again.
std::string protectCommandFor(const flash::RegisterValues& registers,
                              const flash::Identity& identity);
