/* Plug and Play and power structures that travel in requests. */
#pragma once

#include "base.h"

/* Declares the data that plug and play and power requests carry between drivers: state
   enumerations, device relations and capabilities, bus interfaces, resource lists and change
   notifications. Nothing here executes; the layouts are the contract, and the assertions at the
   end check a number of them in C++ builds. A resource travels in two forms: IO_ structures state
   the ranges a device could accept, and CM_ structures state what it was assigned. Several
   structures end in a one-element array that stands for a variable number of entries, so their
   size has to be computed from a count and not taken from sizeof. */
KAPI_BEGIN

struct _DEVICE_OBJECT;
struct _FILE_OBJECT;

/* ---- Power --------------------------------------------------------------------------------- */
typedef enum _SYSTEM_POWER_STATE KAPI_ENUM_BASE {
  /* Each sleeping state's value is one more than the digit in its name: PowerSystemSleeping3 is 4.
     PowerSystemMaximum is a bound, not a state, and sizes the DeviceState array in
     DEVICE_CAPABILITIES. */
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
  PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

typedef enum _DEVICE_POWER_STATE KAPI_ENUM_BASE {
  PowerDeviceUnspecified = 0,
  /* D0 is 1 and not 0, so a zero-filled field reads as unspecified and not as fully powered. */
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

/* Both members occupy the same four bytes and nothing in the union tells which is meant; the
   POWER_STATE_TYPE that goes with it does. A stored 4 is PowerSystemSleeping3 as a system state
   but PowerDeviceD3 as a device state. */
typedef union _POWER_STATE {
  SYSTEM_POWER_STATE SystemState;
  DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE KAPI_ENUM_BASE { SystemPowerState = 0, DevicePowerState = 1 } POWER_STATE_TYPE;

typedef enum _POWER_ACTION KAPI_ENUM_BASE {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject
} POWER_ACTION;

/* ---- Device relations and capabilities ----------------------------------------------------- */
typedef enum _DEVICE_RELATION_TYPE KAPI_ENUM_BASE {
  BusRelations = 0,
  EjectionRelations = 1,
  PowerRelations = 2,
  RemovalRelations = 3,
  TargetDeviceRelation = 4,
  SingleBusRelations = 5
} DEVICE_RELATION_TYPE;

/* Count pointers follow the header, so n devices need 4 + 4n bytes: 16 for three. With a Count of
   0, Objects[0] holds nothing and must not be read. */
typedef struct _DEVICE_RELATIONS {
  ULONG Count;
  struct _DEVICE_OBJECT *Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef struct _DEVICE_CAPABILITIES {
  USHORT Size;
  USHORT Version;
  ULONG DeviceD1 : 1;
  ULONG DeviceD2 : 1;
  ULONG LockSupported : 1;
  ULONG EjectSupported : 1;
  ULONG Removable : 1;
  ULONG DockDevice : 1;
  ULONG UniqueID : 1;
  ULONG SilentInstall : 1;
  ULONG RawDeviceOK : 1;
  ULONG SurpriseRemovalOK : 1;
  ULONG WakeFromD0 : 1;
  ULONG WakeFromD1 : 1;
  ULONG WakeFromD2 : 1;
  ULONG WakeFromD3 : 1;
  ULONG HardwareDisabled : 1;
  ULONG NonDynamic : 1;
  ULONG WarmEjectSupported : 1;
  /* The 17 flags above and these 15 bits fill exactly one ULONG. A new flag has to be taken out of
     this field, or every later offset shifts. */
  ULONG Reserved : 15;
  ULONG Address;
  ULONG UINumber;
  /* Indexed by SYSTEM_POWER_STATE, with valid indexes 0 to 6; DeviceState[PowerSystemSleeping3] is
     entry 4. As the enumeration can hold any 32-bit value, an index that came from a request needs
     a range check first. */
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  SYSTEM_POWER_STATE SystemWake;
  DEVICE_POWER_STATE DeviceWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

typedef enum _INTERFACE_TYPE KAPI_ENUM_BASE {
  InterfaceTypeUndefined = -1,
  Internal = 0,
  Isa = 1,
  Eisa = 2,
  MicroChannel = 3,
  TurboChannel = 4,
  PCIBus = 5,
  PNPBus = 15
} INTERFACE_TYPE, *PINTERFACE_TYPE;

typedef struct _PNP_BUS_INFORMATION {
  GUID BusTypeGuid;
  INTERFACE_TYPE LegacyBusType;
  ULONG BusNumber;
} PNP_BUS_INFORMATION, *PPNP_BUS_INFORMATION;

/* ---- Interfaces ---------------------------------------------------------------------------- */
typedef void (NTAPI *PINTERFACE_REFERENCE)(PVOID Context);
typedef void (NTAPI *PINTERFACE_DEREFERENCE)(PVOID Context);

/* The common head of every interface. BUS_INTERFACE_STANDARD repeats these five fields in the same
   order, so code that knows only INTERFACE can still reach its reference routines. Context has to
   be handed back as the first argument of each call. */
typedef struct _INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

/* The standard bus interface that a bus driver exports on its children's PDOs. */
#define PCI_WHICHSPACE_CONFIG 0x0
#define PCI_WHICHSPACE_ROM 0x52696350

typedef BOOLEAN (NTAPI *PTRANSLATE_BUS_ADDRESS)(PVOID Context, PHYSICAL_ADDRESS BusAddress,
                                          ULONG Length, PULONG AddressSpace,
                                          PPHYSICAL_ADDRESS TranslatedAddress);
typedef PVOID (NTAPI *PGET_DMA_ADAPTER)(PVOID Context, PVOID DeviceDescriptor,
                                  PULONG NumberOfMapRegisters);
/* Reading and writing share this one signature, so the compiler does not notice if SetBusData and
   GetBusData are exchanged. In BUS_INTERFACE_STANDARD the setter comes first, at offset 24, and
   the getter at 28. */
typedef ULONG (NTAPI *PGET_SET_DEVICE_DATA)(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset,
                                      ULONG Length);

typedef struct _BUS_INTERFACE_STANDARD {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PTRANSLATE_BUS_ADDRESS TranslateBusAddress;
  PGET_DMA_ADAPTER GetDmaAdapter;
  PGET_SET_DEVICE_DATA SetBusData;
  PGET_SET_DEVICE_DATA GetBusData;
} BUS_INTERFACE_STANDARD, *PBUS_INTERFACE_STANDARD;

/* ---- Resources ----------------------------------------------------------------------------- */
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6
#define CmResourceTypeDevicePrivate 129

#define CmResourceShareUndetermined 0
#define CmResourceShareDeviceExclusive 1
#define CmResourceShareDriverExclusive 2
#define CmResourceShareShared 3

/* Flags of port and memory descriptors. */
#define CM_RESOURCE_PORT_MEMORY 0x0000
/* Flag values are reused between resource types: 0x0001 means I/O space on a port descriptor but
   read-only on a memory one. Check the descriptor's Type before reading Flags. */
#define CM_RESOURCE_PORT_IO 0x0001
#define CM_RESOURCE_PORT_10_BIT_DECODE 0x0004
#define CM_RESOURCE_PORT_16_BIT_DECODE 0x0010
#define CM_RESOURCE_PORT_POSITIVE_DECODE 0x0020
#define CM_RESOURCE_PORT_WINDOW_DECODE 0x0100
/* This value is zero, so it cannot be tested with a bitwise AND; it holds when neither the
   read-only nor the write-only bit is set. */
#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000
#define CM_RESOURCE_MEMORY_READ_ONLY 0x0001
#define CM_RESOURCE_MEMORY_WRITE_ONLY 0x0002
#define CM_RESOURCE_MEMORY_PREFETCHABLE 0x0004
#define CM_RESOURCE_MEMORY_WINDOW_DECODE 0x0080

/* Options of requirement descriptors. */
#define IO_RESOURCE_PREFERRED 0x01
#define IO_RESOURCE_DEFAULT 0x02
#define IO_RESOURCE_ALTERNATIVE 0x08

/* The platform lays these out with 4-byte packing on x86. */
#pragma GCC diagnostic push
#if !defined(__clang__) /* a warning only GCC has */
#pragma GCC diagnostic ignored "-Wpacked-not-aligned"
#endif
#pragma pack(push, 4)
typedef struct _IO_RESOURCE_DESCRIPTOR {
  UCHAR Option;
  UCHAR Type;
  UCHAR ShareDisposition;
  UCHAR Spare1;
  USHORT Flags;
  USHORT Spare2;
  /* Type selects the valid member. The address forms take 24 bytes, which with the 8 bytes before
     the union makes 32 for every descriptor, even those whose member is shorter. */
  union {
    struct {
      ULONG Length;
      ULONG Alignment;
      /* Both limits are inclusive: a Length of 0x100 between 0x1000 and 0x10FF leaves exactly one
         placement. */
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Port;
    struct {
      ULONG Length;
      ULONG Alignment;
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Memory;
    struct {
      ULONG MinimumVector;
      ULONG MaximumVector;
    } Interrupt;
    struct {
      ULONG MinimumChannel;
      ULONG MaximumChannel;
    } Dma;
    struct {
      ULONG Length;
      ULONG MinBusNumber;
      ULONG MaxBusNumber;
      ULONG Reserved;
    } BusNumber;
    struct {
      ULONG Data[3];
    } DevicePrivate;
    struct {
      ULONG Length;
      ULONG Alignment;
      PHYSICAL_ADDRESS MinimumAddress;
      PHYSICAL_ADDRESS MaximumAddress;
    } Generic;
  } u;
} IO_RESOURCE_DESCRIPTOR, *PIO_RESOURCE_DESCRIPTOR;

/* Takes 8 + 32 * Count bytes, so three descriptors make 104. */
typedef struct _IO_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  IO_RESOURCE_DESCRIPTOR Descriptors[1];
} IO_RESOURCE_LIST, *PIO_RESOURCE_LIST;

typedef struct _IO_RESOURCE_REQUIREMENTS_LIST {
  ULONG ListSize; /* bytes of the whole list */
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  ULONG SlotNumber;
  ULONG Reserved[3];
  ULONG AlternativeLists;
  /* Only List[0] can be reached by index. The next list begins right after the previous one's last
     descriptor, at &Descriptors[Count]. If the first list has three descriptors, the second starts
     at offset 32 + 104 = 136, whereas List[1] would point to 72. */
  IO_RESOURCE_LIST List[1];
} IO_RESOURCE_REQUIREMENTS_LIST, *PIO_RESOURCE_REQUIREMENTS_LIST;

/* Here the 4-byte packing matters: the union, which holds 64-bit addresses, starts at offset 4 and
   gives 16 bytes in all. With 8-byte alignment it would start at 8 and the structure would grow to
   24. */
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Generic;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Level;
      ULONG Vector;
      ULONG Affinity;
    } Interrupt;
    struct {
      ULONG Start;
      ULONG Length;
      ULONG Reserved;
    } BusNumber;
    struct {
      ULONG Data[3];
    } DevicePrivate;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef struct _CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
  INTERFACE_TYPE InterfaceType;
  ULONG BusNumber;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
  ULONG Count;
  /* As with requirement lists, entries vary in length: each takes 16 + 16 * its partial Count
     bytes. Indexing past List[0] is right only while each entry before the one wanted holds
     exactly one partial descriptor. */
  CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
#pragma pack(pop)
#pragma GCC diagnostic pop

/* ---- Target device change ------------------------------------------------------------------ */
typedef struct _TARGET_DEVICE_CUSTOM_NOTIFICATION {
  /* Version comes before Size here, the reverse of INTERFACE and DEVICE_CAPABILITIES. */
  USHORT Version;
  USHORT Size; /* bytes of the whole record */
  GUID Event;
  struct _FILE_OBJECT *FileObject;
  LONG NameBufferOffset;
  /* The data starts at offset 28, so n bytes of it make a Size of 28 + n. sizeof gives 32 because
     of padding, and is no substitute. */
  UCHAR CustomDataBuffer[1];
} TARGET_DEVICE_CUSTOM_NOTIFICATION, *PTARGET_DEVICE_CUSTOM_NOTIFICATION;

typedef void (NTAPI *PDEVICE_CHANGE_COMPLETE_CALLBACK)(PVOID Context);

/* ---- Well-known interface GUIDs ------------------------------------------------------------ */
/* {496B8280-6F25-11D0-BEAF-08002BE2092F} */
#define KAPI_GUID_BUS_INTERFACE_STANDARD \
  {0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}}
/* {C8EBDFB0-B510-11D0-80E5-00A0C92542E3}: the PCI bus type reported in bus information */
#define KAPI_GUID_BUS_TYPE_PCI \
  {0xC8EBDFB0, 0xB510, 0x11D0, {0x80, 0xE5, 0x00, 0xA0, 0xC9, 0x25, 0x42, 0xE3}}

KAPI_END

#ifdef __cplusplus
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 32, "BUS_INTERFACE_STANDARD is 32 bytes");
static_assert(sizeof(INTERFACE) == 16, "INTERFACE is 16 bytes");
static_assert(sizeof(IO_RESOURCE_DESCRIPTOR) == 32, "IO_RESOURCE_DESCRIPTOR is 32 bytes");
static_assert(sizeof(IO_RESOURCE_LIST) == 8 + 32, "IO_RESOURCE_LIST header is 8 bytes");
static_assert(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) == 32,
              "the first list follows a 32-byte header");
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 16, "CM descriptor is 16 bytes");
static_assert(offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer) == 28,
              "custom data at offset 28");
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES is 64 bytes");
#endif
