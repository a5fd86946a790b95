/* What Windows images import, through the C interface of the shared library:
 *   list-imports FILE...
 *     as zelvora lists them: a line "Imports for FILE:", then one line per imported function,
 *     "MODULE: FUNCTION" or "MODULE: #ORDINAL" (32-bit images); a file that cannot be read
 *     gives its reason on standard error
 *   list-imports --records FILE...
 *     the records of both import directories of an image of either layout, and its import
 *     hash, as the C++ example image-imports prints them (tab-separated, RVAs in hex):
 *       file FILE / layout pe32|pe32+ / import MODULE FUNCTION HINT IAT /
 *       delay MODULE FUNCTION HINT IAT HANDLE rva|va / imphash HASH, or failed REASON
 * Status 0; 1 for no file given, or with --records when an image could not be read; 2 when
 * memory ran out or the output could not be written. */
#include <zelvora/zelvora.h>

#include <stdio.h>
#include <string.h>

/* Texts by their lengths: a file's names may hold bytes that printf's %s would misread. */
static void PrintText(const char *text, size_t length)
{
    fwrite(text, 1, length, stdout);
}

static int ListImports(const char *path)
{
    zelvora_ImportList *list = NULL;
    size_t entry;
    zelvora_Failure failure;
    printf("Imports for %s:\n", path);
    failure = zelvora_GetImportList(path, strlen(path), ZELVORA_MODE_FUNCTIONS, &list);
    if (failure != ZELVORA_FAILURE_NONE) {
        fflush(stdout);
        fprintf(stderr, "%s: %s\n", path, zelvora_DescribeFailure(failure));
        return failure == ZELVORA_FAILURE_TOO_LARGE ? 2 : 0;
    }
    for (entry = 0; entry < zelvora_ImportListCount(list); ++entry) {
        size_t length = 0;
        const char *text = zelvora_ImportListEntry(list, entry, &length);
        PrintText(text, length);
        putchar('\n');
    }
    zelvora_FreeImportList(&list);
    return 0;
}

static void PrintRecord(const char *kind, const zelvora_ImportRecord *record, int delay)
{
    printf("%s\t", kind);
    PrintText(record->module, record->moduleLength);
    if (record->byOrdinal) {
        printf("\t#%u\t-", (unsigned)record->ordinal);
    } else {
        putchar('\t');
        PrintText(record->name, record->nameLength);
        printf("\t%u", (unsigned)record->hint);
    }
    printf("\t0x%lx", (unsigned long)record->iatRva);
    if (delay) printf("\t0x%lx\t%s", (unsigned long)record->moduleHandleRva, record->rvaBased ? "rva" : "va");
    putchar('\n');
}

static int ListRecords(const char *path)
{
    static const int32_t directories[2] = {ZELVORA_DIRECTORY_IMPORTS, ZELVORA_DIRECTORY_DELAY_IMPORTS};
    zelvora_ImageImports *image = NULL;
    char hash[ZELVORA_IMPORT_HASH_SIZE];
    zelvora_Failure failure;
    int directory;
    printf("file\t%s\n", path);
    failure = zelvora_ReadImageImports(path, strlen(path), &image);
    if (failure != ZELVORA_FAILURE_NONE) {
        printf("failed\t%s\n", zelvora_DescribeFailure(failure));
        return failure == ZELVORA_FAILURE_TOO_LARGE ? 2 : 1;
    }
    printf("layout\t%s\n", zelvora_ImageLayout(image) == ZELVORA_LAYOUT_PE32_PLUS ? "pe32+" : "pe32");
    for (directory = 0; directory < 2; ++directory) {
        size_t index;
        for (index = 0; index < zelvora_ImportRecordCount(image, directories[directory]); ++index) {
            zelvora_ImportRecord record;
            zelvora_GetImportRecord(image, directories[directory], index, &record, sizeof record);
            PrintRecord(directory == 0 ? "import" : "delay", &record, directory);
        }
    }
    failure = zelvora_ComputeImportHash(image, hash, sizeof hash);
    zelvora_FreeImageImports(&image);
    if (failure != ZELVORA_FAILURE_NONE) return 2;
    printf("imphash\t%s\n", hash);
    return 0;
}

int main(int argc, char **argv)
{
    int status = 0;
    int records = argc > 1 && strcmp(argv[1], "--records") == 0;
    int index;
    if (argc < 2 + records) {
        fprintf(stderr, "usage: %s [--records] FILE...\n", argv[0]);
        return 1;
    }
    for (index = 1 + records; index < argc; ++index) {
        int result = records ? ListRecords(argv[index]) : ListImports(argv[index]);
        if (result > status) status = result;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) status = 2;
    return status;
}
