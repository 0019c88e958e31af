/* k716test.sys: a kernel-mode test driver for Wine, never shipped. It
 * creates the card's four devices \\.\<Base>_IF0 .. _IF3 and carries every
 * control request to the card emulator (dravix-sim --tcp) over loopback TCP:
 *
 * - an open is one TCP connection;
 * - a device the emulator does not serve when the driver starts is not
 *   created, so that its open fails as the open of a missing device does
 *   (Wine completes an open before the driver has answered it: the driver
 *   cannot fail an open itself). A device the emulator stops serving later
 *   still opens here, and every request on it fails;
 * - the requests of one handle are carried one at a time, in order, by a
 *   thread of the handle's own;
 * - a cancelled request fails, and so does every later request on the
 *   handle: closing a handle ends a pending receive at once.
 *
 * Its service key holds Port (REG_DWORD: the emulator's TCP port) and Base
 * (REG_SZ: the devices' base name, DRAVIX1 when absent). A base name it
 * cannot carry (longer than 99 characters, or holding anything but printable
 * ASCII, or a backslash, which Windows reads as a path separator) gets no
 * devices: every open fails as that of a missing device. */
#include <ntddk.h>

#include "link.h"

#define BASE_MAX 99              /* the program's longest base name */
#define NAME_MAX (BASE_MAX + 4) /* "<Base>_IFn" */
#define POOL_TAG 0x3637314b     /* "K716" */

extern char __ImageBase;

static USHORT emulator_port;
static char base_name[BASE_MAX + 1] = "DRAVIX1";
static BOOLEAN base_carried = TRUE; /* FALSE: a Base the driver cannot carry */

struct device_ext {
    char name[NAME_MAX + 1]; /* "<Base>_IFn", as the emulator's hello wants it */
    UNICODE_STRING link_name;
    WCHAR link_buffer[NAME_MAX + 16];
};

/* One open handle. Everything below `lock` is guarded by it, except `link`
 * (written at create, before the handle is shared) and the worker's own
 * scratch. */
struct handle_ctx {
    uintptr_t link;
    KSPIN_LOCK lock;
    LIST_ENTRY queue;       /* IRPs waiting for their turn */
    PIRP current;           /* the IRP the worker is carrying, or NULL */
    BOOLEAN broken;         /* a request was cancelled or the stream broke */
    BOOLEAN closing;        /* the handle is being closed: the worker ends */
    KEVENT work;            /* the worker has something to look at */
    KEVENT worker_done;     /* the worker has ended */
    unsigned char* scratch; /* the worker's reply buffer */
};

static void complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

static struct handle_ctx* ctx_of(PIRP irp) {
    return (struct handle_ctx*)IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext;
}

/* Takes the IRP back from the cancel machinery before it is completed: after
 * this no cancel routine can be running on it. */
static void disarm(PIRP irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoSetCancelRoutine(irp, NULL);
    IoReleaseCancelSpinLock(irql);
}

/* A request cancelled (K716.EXE's device_close, or its process ending): it
 * fails, and the handle is broken for good. The one in progress is woken by
 * shutting its connection down and is completed by the worker. */
static void NTAPI on_cancel(PDEVICE_OBJECT device, PIRP irp) {
    struct handle_ctx* ctx = ctx_of(irp);
    BOOLEAN queued = FALSE, in_progress;
    PLIST_ENTRY e;
    KIRQL irql;
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);

    KeAcquireSpinLock(&ctx->lock, &irql);
    ctx->broken = TRUE;
    in_progress = ctx->current == irp;
    for (e = ctx->queue.Flink; e != &ctx->queue; e = e->Flink) {
        if (e == &irp->Tail.Overlay.ListEntry) {
            RemoveEntryList(e);
            queued = TRUE;
            break;
        }
    }
    KeReleaseSpinLock(&ctx->lock, irql);
    if (in_progress)
        link_shutdown(ctx->link);
    if (queued)
        complete(irp, STATUS_CANCELLED, 0);
}

static NTSTATUS carry(struct handle_ctx* ctx, PIRP irp, ULONG_PTR* information, BOOLEAN* broke) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    ULONG in_len = sp->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_len = sp->Parameters.DeviceIoControl.OutputBufferLength;
    void* in = NULL;
    void* out = NULL;
    uint32_t got = 0;
    enum link_result r;

    switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED:
            in = out = irp->AssociatedIrp.SystemBuffer;
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            in = irp->AssociatedIrp.SystemBuffer;
            if (irp->MdlAddress != NULL) {
                PMDL mdl = irp->MdlAddress;
                /* Wine maps no pages: the buffer behind the MDL is in this
                 * process already. */
                out = (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
                          ? mdl->MappedSystemVa
                          : MmGetMdlVirtualAddress(mdl);
            }
            break;
        default:
            in = sp->Parameters.DeviceIoControl.Type3InputBuffer;
            out = irp->UserBuffer;
            break;
    }
    if ((in_len > 0 && in == NULL) || (out_len > 0 && out == NULL))
        return STATUS_INVALID_PARAMETER;
    r = link_request(ctx->link, code, in, in_len, ctx->scratch, out_len, &got);
    if (r == link_broken) {
        *broke = TRUE;
        return STATUS_UNSUCCESSFUL;
    }
    if (r != link_ok)
        return STATUS_UNSUCCESSFUL;
    if (got > 0)
        RtlCopyMemory(out, ctx->scratch, got);
    *information = got;
    return STATUS_SUCCESS;
}

/* The handle's worker: carries its requests one at a time, in order. */
static VOID NTAPI worker(PVOID arg) {
    struct handle_ctx* ctx = (struct handle_ctx*)arg;
    for (;;) {
        PIRP irp = NULL;
        BOOLEAN broken, broke = FALSE;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        ULONG_PTR information = 0;
        KIRQL irql;

        KeAcquireSpinLock(&ctx->lock, &irql);
        if (!IsListEmpty(&ctx->queue)) {
            irp = CONTAINING_RECORD(RemoveHeadList(&ctx->queue), IRP, Tail.Overlay.ListEntry);
            ctx->current = irp;
        } else if (ctx->closing) {
            KeReleaseSpinLock(&ctx->lock, irql);
            break;
        }
        broken = ctx->broken;
        KeReleaseSpinLock(&ctx->lock, irql);
        if (irp == NULL) {
            KeWaitForSingleObject(&ctx->work, Executive, KernelMode, FALSE, NULL);
            continue;
        }

        if (!broken)
            status = carry(ctx, irp, &information, &broke);
        KeAcquireSpinLock(&ctx->lock, &irql);
        ctx->current = NULL;
        if (irp->Cancel) {
            status = STATUS_CANCELLED;
            information = 0;
            broke = TRUE;
        }
        if (broke)
            ctx->broken = TRUE;
        KeReleaseSpinLock(&ctx->lock, irql);
        disarm(irp);
        complete(irp, status, information);
    }
    KeSetEvent(&ctx->worker_done, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static NTSTATUS NTAPI on_create(PDEVICE_OBJECT device, PIRP irp) {
    struct device_ext* ext = (struct device_ext*)device->DeviceExtension;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    struct handle_ctx* ctx;
    HANDLE thread;
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    uintptr_t link = link_open(emulator_port, ext->name);

    if (link == LINK_NONE) {
        complete(irp, status, 0);
        return status;
    }
    ctx = (struct handle_ctx*)ExAllocatePoolWithTag(NonPagedPool, sizeof(*ctx), POOL_TAG);
    if (ctx != NULL) {
        RtlZeroMemory(ctx, sizeof(*ctx));
        ctx->scratch = (unsigned char*)ExAllocatePoolWithTag(NonPagedPool, 65536, POOL_TAG);
    }
    if (ctx == NULL || ctx->scratch == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        ctx->link = link;
        KeInitializeSpinLock(&ctx->lock);
        InitializeListHead(&ctx->queue);
        KeInitializeEvent(&ctx->work, SynchronizationEvent, FALSE);
        KeInitializeEvent(&ctx->worker_done, NotificationEvent, FALSE);
        status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, worker, ctx);
        if (NT_SUCCESS(status))
            ZwClose(thread);
    }
    if (!NT_SUCCESS(status)) {
        link_close(link);
        if (ctx != NULL && ctx->scratch != NULL)
            ExFreePoolWithTag(ctx->scratch, POOL_TAG);
        if (ctx != NULL)
            ExFreePoolWithTag(ctx, POOL_TAG);
        complete(irp, status, 0);
        return status;
    }
    sp->FileObject->FsContext = ctx;
    complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

static NTSTATUS NTAPI on_control(PDEVICE_OBJECT device, PIRP irp) {
    struct handle_ctx* ctx = ctx_of(irp);
    NTSTATUS refused = STATUS_SUCCESS;
    KIRQL irql;
    (void)device;

    if (ctx == NULL) {
        /* Its open was refused by the emulator (Wine opened it anyway). */
        complete(irp, STATUS_INVALID_HANDLE, 0);
        return STATUS_INVALID_HANDLE;
    }
    IoMarkIrpPending(irp);
    KeAcquireSpinLock(&ctx->lock, &irql);
    if (ctx->closing) {
        refused = STATUS_CANCELLED;
    } else if (ctx->broken) {
        refused = STATUS_UNSUCCESSFUL;
    } else {
        IoSetCancelRoutine(irp, on_cancel);
        if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
            /* Cancelled before it was queued. */
            ctx->broken = TRUE;
            refused = STATUS_CANCELLED;
        } else {
            InsertTailList(&ctx->queue, &irp->Tail.Overlay.ListEntry);
        }
    }
    KeReleaseSpinLock(&ctx->lock, irql);
    if (refused != STATUS_SUCCESS)
        complete(irp, refused, 0);
    else
        KeSetEvent(&ctx->work, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
}

/* The handle is closed: whatever is still there fails, the worker ends, the
 * connection closes. */
static void end_handle(struct handle_ctx* ctx) {
    LIST_ENTRY left;
    BOOLEAN in_progress;
    KIRQL irql;

    InitializeListHead(&left);
    KeAcquireSpinLock(&ctx->lock, &irql);
    if (ctx->closing) {
        KeReleaseSpinLock(&ctx->lock, irql);
        return;
    }
    ctx->closing = TRUE;
    ctx->broken = TRUE;
    in_progress = ctx->current != NULL;
    while (!IsListEmpty(&ctx->queue))
        InsertTailList(&left, RemoveHeadList(&ctx->queue));
    KeReleaseSpinLock(&ctx->lock, irql);
    if (in_progress)
        link_shutdown(ctx->link);
    while (!IsListEmpty(&left)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&left), IRP, Tail.Overlay.ListEntry);
        disarm(irp);
        complete(irp, STATUS_CANCELLED, 0);
    }
    KeSetEvent(&ctx->work, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&ctx->worker_done, Executive, KernelMode, FALSE, NULL);
    link_close(ctx->link);
}

static NTSTATUS NTAPI on_cleanup(PDEVICE_OBJECT device, PIRP irp) {
    struct handle_ctx* ctx = ctx_of(irp);
    (void)device;
    if (ctx != NULL)
        end_handle(ctx);
    complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

static NTSTATUS NTAPI on_close(PDEVICE_OBJECT device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    struct handle_ctx* ctx = (struct handle_ctx*)file->FsContext;
    (void)device;
    if (ctx != NULL) {
        end_handle(ctx);
        file->FsContext = NULL;
        ExFreePoolWithTag(ctx->scratch, POOL_TAG);
        ExFreePoolWithTag(ctx, POOL_TAG);
    }
    complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

static VOID NTAPI on_unload(PDRIVER_OBJECT driver) {
    PDEVICE_OBJECT device = driver->DeviceObject;
    while (device != NULL) {
        PDEVICE_OBJECT next = device->NextDevice;
        struct device_ext* ext = (struct device_ext*)device->DeviceExtension;
        IoDeleteSymbolicLink(&ext->link_name);
        IoDeleteDevice(device);
        device = next;
    }
}

/* Reads Port and Base from the service key. */
static void read_settings(PUNICODE_STRING registry_path) {
    OBJECT_ATTRIBUTES attributes;
    HANDLE key;
    UNICODE_STRING value_name;
    ULONG size;
    NTSTATUS status;
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 2 * (BASE_MAX + 1)];
    } value;

    InitializeObjectAttributes(&attributes, registry_path, OBJ_CASE_INSENSITIVE, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return;
    RtlInitUnicodeString(&value_name, L"Port");
    if (NT_SUCCESS(ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, &value,
                                   sizeof(value), &size)) &&
        value.info.Type == REG_DWORD && value.info.DataLength == 4) {
        ULONG port = *(const ULONG*)value.info.Data;
        emulator_port = port <= 0xFFFF ? (USHORT)port : 0;
    }
    RtlInitUnicodeString(&value_name, L"Base");
    status = ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, &value, sizeof(value),
                             &size);
    if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
        const WCHAR* w = (const WCHAR*)value.info.Data;
        ULONG n = 0, chars = 0;
        if (NT_SUCCESS(status) && value.info.Type == REG_SZ)
            chars = value.info.DataLength / sizeof(WCHAR);
        while (n < chars && w[n] != 0)
            ++n;
        base_carried = n > 0 && n <= BASE_MAX;
        for (ULONG i = 0; base_carried && i < n; ++i)
            base_carried = w[i] >= 0x20 && w[i] < 0x7F && w[i] != '\\';
        for (ULONG i = 0; base_carried && i < n; ++i)
            base_name[i] = (char)w[i];
        if (base_carried)
            base_name[n] = '\0';
    }
    ZwClose(key);
}

/* STATUS_SUCCESS without a device when the emulator does not serve it. */
static NTSTATUS make_device(PDRIVER_OBJECT driver, int port) {
    WCHAR device_buffer[NAME_MAX + 16];
    UNICODE_STRING device_name;
    PDEVICE_OBJECT device;
    struct device_ext* ext;
    NTSTATUS status;
    ULONG n = 0;
    char name[NAME_MAX + 1];

    while (base_name[n] != '\0') {
        name[n] = base_name[n];
        ++n;
    }
    name[n++] = '_';
    name[n++] = 'I';
    name[n++] = 'F';
    name[n++] = (char)('0' + port);
    name[n] = '\0';
    if (!link_serves(emulator_port, name))
        return STATUS_SUCCESS;

    device_name.Buffer = device_buffer;
    device_name.Length = 0;
    device_name.MaximumLength = sizeof(device_buffer);
    RtlAppendUnicodeToString(&device_name, L"\\Device\\");
    for (ULONG i = 0; i < n; ++i)
        device_buffer[device_name.Length / sizeof(WCHAR) + i] = (WCHAR)name[i];
    device_name.Length += (USHORT)(n * sizeof(WCHAR));

    status = IoCreateDevice(driver, sizeof(struct device_ext), &device_name, FILE_DEVICE_UNKNOWN, 0,
                            FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    ext = (struct device_ext*)device->DeviceExtension;
    RtlZeroMemory(ext, sizeof(*ext));
    RtlCopyMemory(ext->name, name, n + 1);
    ext->link_name.Buffer = ext->link_buffer;
    ext->link_name.Length = 0;
    ext->link_name.MaximumLength = sizeof(ext->link_buffer);
    RtlAppendUnicodeToString(&ext->link_name, L"\\DosDevices\\");
    for (ULONG i = 0; i < n; ++i)
        ext->link_buffer[ext->link_name.Length / sizeof(WCHAR) + i] = (WCHAR)name[i];
    ext->link_name.Length += (USHORT)(n * sizeof(WCHAR));
    status = IoCreateSymbolicLink(&ext->link_name, &device_name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    /* An image that imports user-mode DLLs may first be called as its own
     * DllMain, with its base address: it must say yes there. */
    if ((void*)driver == (void*)&__ImageBase)
        return TRUE;

    read_settings(registry_path);
    if (!link_startup())
        return STATUS_UNSUCCESSFUL;
    driver->MajorFunction[IRP_MJ_CREATE] = on_create;
    driver->MajorFunction[IRP_MJ_CLEANUP] = on_cleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = on_close;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = on_control;
    driver->DriverUnload = on_unload;
    for (int port = 0; port < 4 && base_carried; ++port) {
        NTSTATUS status = make_device(driver, port);
        if (!NT_SUCCESS(status)) {
            on_unload(driver);
            return status;
        }
    }
    return STATUS_SUCCESS;
}
