/* Calls functions of three delay-loaded DLLs (by name and by ordinal) and of one loaded at the
   start: the linker writes both import directories. It is never run. */
void AlphaOne(void);
void AlphaTwo(void);
void AlphaHidden(void);
void BetaOne(void);
void BetaTwo(void);
void GammaOne(void);
void GammaTwo(void);
unsigned GetTickCount(void);
void ExitProcess(unsigned code);

/* The linker needs the delay-load helper that the C run time would bring. */
void* __stdcall __delayLoadHelper2(const void* descriptor, void** slot)
{
    (void)descriptor;
    return *slot;
}

void start(void)
{
    AlphaOne();
    AlphaTwo();
    AlphaHidden();
    BetaOne();
    BetaTwo();
    GammaTwo();
    GammaOne();
    ExitProcess(GetTickCount());
}
