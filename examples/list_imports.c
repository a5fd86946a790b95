/* Lists each image's imports as zelvora does, through the C interface of the shared library:
 * a line "Imports for FILE:", then one line per imported function, "MODULE: FUNCTION" or
 * "MODULE: #ORDINAL"; a file that cannot be read gives its reason on standard error.
 *   list-imports FILE...
 * Status 0, 1 for no file given, 2 when memory ran out or the output could not be written. */
#include <zelvora/zelvora.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    int status = 0;
    int index;
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 1;
    }
    for (index = 1; index < argc; ++index) {
        zelvora_ImportList *list = NULL;
        zelvora_Failure failure;
        size_t entry;
        printf("Imports for %s:\n", argv[index]);
        failure = zelvora_GetImportList(argv[index], strlen(argv[index]), ZELVORA_MODE_FUNCTIONS, &list);
        if (failure != ZELVORA_FAILURE_NONE) {
            fflush(stdout);
            fprintf(stderr, "%s: %s\n", argv[index], zelvora_DescribeFailure(failure));
            if (failure == ZELVORA_FAILURE_TOO_LARGE) status = 2;
            continue;
        }
        for (entry = 0; entry < zelvora_ImportListCount(list); ++entry) {
            size_t length = 0;
            const char *text = zelvora_ImportListEntry(list, entry, &length);
            /* The text's own length: an entry may hold bytes that printf would stop at. */
            fwrite(text, 1, length, stdout);
            putchar('\n');
        }
        zelvora_FreeImportList(&list);
    }
    if (fflush(stdout) != 0 || ferror(stdout)) status = 2;
    return status;
}
