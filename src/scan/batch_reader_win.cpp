#include "scan/batch_reader.h"

// Windows keeps the plain path: no reader is ever ready there.
bool BatchIoAvailable() { return false; }

struct TBatchReader::Ring {};

TBatchReader::TBatchReader(int) {}

TBatchReader::~TBatchReader() = default;

bool TBatchReader::IsReady() const { return false; }

int TBatchReader::Room() const { return 0; }

bool TBatchReader::IsIdle() const { return true; }

void TBatchReader::Submit(std::string, EntryType) {}

BatchedFile* TBatchReader::NextFinished() { return nullptr; }
