module zelvora.example/listimports

go 1.19
