// WMI: the locator, the services of a namespace, class and instance objects with their
// qualifiers, and query enumerators. The machine's repository holds the classes the
// image's hardware brings (keyboard-backlight interfaces under ROOT\WMI); their methods
// act on the machine. Queries are WQL "SELECT * FROM <class>" (an optional property list
// instead of *); results are semi-synchronous: errors of a query surface on Next.
#pragma once
#include "windows.h"
#include "objbase.h"
#include "oaidl.h"
#include "oleauto.h"

// A CIM type code as Get, Put and Next carry it: one of the CIMTYPE_ENUMERATION members, possibly
// with CIM_FLAG_ARRAY set on top.
typedef LONG CIMTYPE;

// Most codes equal the VARIANT type of the same data (CIM_STRING 8 is VT_BSTR, CIM_UINT32 19 is
// VT_UI4, CIM_OBJECT 13 is VT_UNKNOWN), while CIM_DATETIME, CIM_REFERENCE and CIM_CHAR16 have no
// VARIANT type of their own.
typedef enum tag_CIMTYPE_ENUMERATION {
  CIM_ILLEGAL = 0xfff,
  CIM_EMPTY = 0,
  CIM_SINT8 = 16,
  CIM_UINT8 = 17,
  CIM_SINT16 = 2,
  CIM_UINT16 = 18,
  CIM_SINT32 = 3,
  CIM_UINT32 = 19,
  CIM_SINT64 = 20,
  CIM_UINT64 = 21,
  CIM_REAL32 = 4,
  CIM_REAL64 = 5,
  CIM_BOOLEAN = 11,
  CIM_STRING = 8,
  CIM_DATETIME = 101,
  CIM_REFERENCE = 102,
  CIM_CHAR16 = 103,
  CIM_OBJECT = 13,
  // Set on top of an element code for an array property: an array of CIM_UINT32 is 0x2000 | 19 =
  // 0x2013, and masking with ~CIM_FLAG_ARRAY gives the element type back.
  CIM_FLAG_ARRAY = 0x2000
} CIMTYPE_ENUMERATION;

// Zero-valued members name what happens when a bit is clear, so they cannot be tested with &;
// WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY gives 0x30, a forward-only query.
typedef enum tag_WBEM_GENERIC_FLAG_TYPE {
  WBEM_FLAG_RETURN_IMMEDIATELY = 0x10,
  WBEM_FLAG_RETURN_WBEM_COMPLETE = 0,
  WBEM_FLAG_BIDIRECTIONAL = 0,
  WBEM_FLAG_FORWARD_ONLY = 0x20,
  WBEM_FLAG_NO_ERROR_OBJECT = 0x40,
  WBEM_FLAG_RETURN_ERROR_OBJECT = 0,
  WBEM_FLAG_SEND_STATUS = 0x80,
  WBEM_FLAG_DONT_SEND_STATUS = 0,
  WBEM_FLAG_ENSURE_LOCATABLE = 0x100,
  WBEM_FLAG_DIRECT_READ = 0x200,
  WBEM_FLAG_USE_AMENDED_QUALIFIERS = 0x20000
} WBEM_GENERIC_FLAG_TYPE;

// Flags of GetNames and BeginEnumeration on class objects: the low two bits pick one primary
// condition, and the higher bits filter properties by kind.
typedef enum tag_WBEM_CONDITION_FLAG_TYPE {
  WBEM_FLAG_ALWAYS = 0,
  WBEM_FLAG_ONLY_IF_TRUE = 0x1,
  WBEM_FLAG_ONLY_IF_FALSE = 0x2,
  WBEM_FLAG_ONLY_IF_IDENTICAL = 0x3,
  // Equal to WBEM_FLAG_ONLY_IF_IDENTICAL, so read the primary condition as flags &
  // WBEM_MASK_PRIMARY_CONDITION and compare it, rather than testing a single bit.
  WBEM_MASK_PRIMARY_CONDITION = 0x3,
  WBEM_FLAG_KEYS_ONLY = 0x4,
  WBEM_FLAG_REFS_ONLY = 0x8,
  WBEM_FLAG_LOCAL_ONLY = 0x10,
  WBEM_FLAG_PROPAGATED_ONLY = 0x20,
  // 0x30 is the LOCAL_ONLY and PROPAGATED_ONLY bits together, so flags & WBEM_FLAG_LOCAL_ONLY is
  // also nonzero for WBEM_FLAG_SYSTEM_ONLY; compare the masked value instead.
  WBEM_FLAG_SYSTEM_ONLY = 0x30,
  WBEM_FLAG_NONSYSTEM_ONLY = 0x40
} WBEM_CONDITION_FLAG_TYPE;

// Qualifier flavors as plFlavor and lFlavor carry them: the low bits say where a qualifier
// propagates, and 0x20 and 0x40 give its origin; a flavor of 0 is a local qualifier that does not
// propagate.
typedef enum tag_WBEM_FLAVOR_TYPE {
  WBEM_FLAVOR_DONT_PROPAGATE = 0,
  WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE = 0x1,
  WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS = 0x2,
  WBEM_FLAVOR_ORIGIN_LOCAL = 0,
  WBEM_FLAVOR_ORIGIN_PROPAGATED = 0x20,
  WBEM_FLAVOR_ORIGIN_SYSTEM = 0x40
} WBEM_FLAVOR_TYPE;

// Timeouts of IEnumWbemClassObject::Next and Skip, in milliseconds; passed as a LONG,
// WBEM_INFINITE arrives as -1.
typedef enum tag_WBEM_TIMEOUT_TYPE { WBEM_NO_WAIT = 0, WBEM_INFINITE = 0xFFFFFFFF } WBEM_TIMEOUT_TYPE;

#ifndef WBEM_S_RESET_TO_DEFAULT
// Each code is defined only when no earlier header has defined it; WBEM_S codes have the high bit
// clear and pass SUCCEEDED, WBEM_S_SAME being 0 like S_OK.
#define WBEM_S_RESET_TO_DEFAULT 0x40002L
#endif
#ifndef WBEM_S_DIFFERENT
#define WBEM_S_DIFFERENT 0x40003L
#endif
#ifndef WBEM_S_SAME
#define WBEM_S_SAME 0L
#endif
#ifndef WBEM_E_PROVIDER_FAILURE
// The cast makes each error code a negative HRESULT, so FAILED is true for it and it compares
// equal to what a method returns; without the cast the literal, too big for a 32-bit long, would
// be unsigned.
#define WBEM_E_PROVIDER_FAILURE ((HRESULT)0x80041004L)
#endif
#ifndef WBEM_E_OUT_OF_MEMORY
#define WBEM_E_OUT_OF_MEMORY ((HRESULT)0x80041006L)
#endif
#ifndef WBEM_E_TYPE_MISMATCH
#define WBEM_E_TYPE_MISMATCH ((HRESULT)0x80041005L)
#endif
#ifndef WBEM_E_INVALID_OBJECT
#define WBEM_E_INVALID_OBJECT ((HRESULT)0x8004100FL)
#endif
#ifndef WBEM_E_INVALID_OPERATION
#define WBEM_E_INVALID_OPERATION ((HRESULT)0x80041016L)
#endif
#ifndef WBEM_E_INVALID_QUERY_TYPE
#define WBEM_E_INVALID_QUERY_TYPE ((HRESULT)0x80041018L)
#endif
#ifndef WBEM_E_ILLEGAL_OPERATION
#define WBEM_E_ILLEGAL_OPERATION ((HRESULT)0x8004101EL)
#endif
#ifndef WBEM_E_INVALID_METHOD_PARAMETERS
#define WBEM_E_INVALID_METHOD_PARAMETERS ((HRESULT)0x8004102FL)
#endif
#ifndef WBEM_E_SYSTEM_PROPERTY
#define WBEM_E_SYSTEM_PROPERTY ((HRESULT)0x80041030L)
#endif
#ifndef WBEM_E_INVALID_OBJECT_PATH
#define WBEM_E_INVALID_OBJECT_PATH ((HRESULT)0x8004103AL)
#endif
#ifndef WBEM_E_LOCAL_CREDENTIALS
#define WBEM_E_LOCAL_CREDENTIALS ((HRESULT)0x80041064L)
#endif

// These are fixed identifiers: CLSID_WbemLocator names the object COM creates, and the IIDs are
// what QueryInterface compares before handing out each interface below.
DEFINE_GUID(CLSID_WbemLocator, 0x4590F811, 0x1D3A, 0x11D0, 0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24);
DEFINE_GUID(IID_IWbemLocator, 0xDC12A687, 0x737F, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24);
DEFINE_GUID(IID_IWbemServices, 0x9556DC99, 0x828C, 0x11CF, 0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7);
DEFINE_GUID(IID_IWbemClassObject, 0xDC12A681, 0x737F, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24);
DEFINE_GUID(IID_IWbemQualifierSet, 0xDC12A680, 0x737F, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24);
DEFINE_GUID(IID_IEnumWbemClassObject, 0x027947E1, 0xD731, 0x11CE, 0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);
DEFINE_GUID(IID_IWbemCallResult, 0x44ACA675, 0xE8FC, 0x11D0, 0xA0, 0x7C, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20);
DEFINE_GUID(IID_IWbemContext, 0x44ACA674, 0xE8FC, 0x11D0, 0xA0, 0x7C, 0x00, 0xC0, 0x4F, 0xB6, 0x88, 0x20);
DEFINE_GUID(IID_IWbemObjectSink, 0x7C857801, 0x7381, 0x11CF, 0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24);

// These are declared ahead because methods above their definitions take pointers to them, and a
// pointer needs no complete type.
struct IWbemContext;
struct IWbemCallResult;
struct IWbemObjectSink;
struct IWbemServices;

// The slot order of every interface here is its vtable order; moving, adding or removing a method
// shifts the later slots and breaks callers built against the other order.
struct IWbemQualifierSet : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, LONG* plFlavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, VARIANT* pVal, LONG lFlavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR wszName) = 0;
  // The names arrive in a SAFEARRAY of BSTR that the caller then owns and destroys.
  virtual HRESULT STDMETHODCALLTYPE GetNames(LONG lFlags, SAFEARRAY** pNames) = 0;
  // BeginEnumeration starts the walk that each Next continues and EndEnumeration ends; each Next
  // fills in the name, value and flavor of one qualifier.
  virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG lFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Next(LONG lFlags, BSTR* pstrName, VARIANT* pVal, LONG* plFlavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
};

// One object type serves both classes and instances; Get and Put carry the CIMTYPE codes and
// flavor bits defined above.
struct IWbemClassObject : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet** ppQualSet) = 0;
  // WBEM_E_NOT_FOUND for a property the class does not have. System properties
  // (__CLASS, __RELPATH, __PATH, __NAMESPACE, __SERVER, __GENUS, ...) are read-only.
  virtual HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                                        LONG* plFlavor) = 0;
  // The value must fit the property's CIM type (32-bit unsigned integers travel as
  // VT_I4, arrays as VT_ARRAY of the element type, objects as VT_UNKNOWN);
  // WBEM_E_TYPE_MISMATCH otherwise.
  virtual HRESULT STDMETHODCALLTYPE Put(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE Type) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR wszName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR wszQualifierName, LONG lFlags, VARIANT* pQualifierVal,
                                             SAFEARRAY** pNames) = 0;
  // lEnumFlags takes WBEM_CONDITION_FLAG_TYPE bits, such as WBEM_FLAG_NONSYSTEM_ONLY to skip the
  // double-underscore system properties; Next then yields one property per call until
  // EndEnumeration.
  virtual HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG lEnumFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Next(LONG lFlags, BSTR* strName, VARIANT* pVal, CIMTYPE* pType,
                                         LONG* plFlavor) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndEnumeration() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR wszProperty, IWbemQualifierSet** ppQualSet) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** ppCopy) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObjectText(LONG lFlags, BSTR* pstrObjectText) = 0;
  virtual HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG lFlags, IWbemClassObject** ppNewClass) = 0;
  // Class objects only: an instance with the class's defaults.
  virtual HRESULT STDMETHODCALLTYPE SpawnInstance(LONG lFlags, IWbemClassObject** ppNewInstance) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareTo(LONG lFlags, IWbemClassObject* pCompareTo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR wszName, BSTR* pstrClassName) = 0;
  virtual HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR strAncestor) = 0;
  // Class objects only: the in- and out-parameter classes (__PARAMETERS) of a method.
  virtual HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject** ppInSignature,
                                              IWbemClassObject** ppOutSignature) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR wszName, LONG lFlags, IWbemClassObject* pInSignature,
                                              IWbemClassObject* pOutSignature) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR wszName) = 0;
  // Methods have a walk of their own: BeginMethodEnumeration, then one NextMethod per method with
  // its two signature objects, then EndMethodEnumeration.
  virtual HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG lEnumFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE NextMethod(LONG lFlags, BSTR* pstrName, IWbemClassObject** ppInSignature,
                                               IWbemClassObject** ppOutSignature) = 0;
  virtual HRESULT STDMETHODCALLTYPE EndMethodEnumeration() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR wszMethod, IWbemQualifierSet** ppQualSet) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR wszMethodName, BSTR* pstrClassName) = 0;
};

// Results of ExecQuery and the Create...Enum calls: Next hands out up to uCount objects into
// apObjects and their number in puReturned, each one an interface the caller releases.
struct IEnumWbemClassObject : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  // WBEM_S_FALSE when fewer than uCount objects were left.
  virtual HRESULT STDMETHODCALLTYPE Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                         ULONG* puReturned) = 0;
  virtual HRESULT STDMETHODCALLTYPE NextAsync(ULONG uCount, IWbemObjectSink* pSink) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(LONG lTimeout, ULONG nCount) = 0;
};

// A connection to one namespace, obtained from IWbemLocator::ConnectServer; each synchronous call
// has an Async twin that delivers its results to an IWbemObjectSink instead of to out-parameters.
struct IWbemServices : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR strNamespace, LONG lFlags, IWbemContext* pCtx,
                                                  IWbemServices** ppWorkingNamespace,
                                                  IWbemCallResult** ppResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* pSink) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG lFlags, IWbemObjectSink** ppResponseHandler) = 0;
  // A class by name, or an instance by its path (Class.Key="value").
  virtual HRESULT STDMETHODCALLTYPE GetObject(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                              IWbemClassObject** ppObject, IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                   IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                             IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject* pObject, LONG lFlags, IWbemContext* pCtx,
                                                  IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                                IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR strClass, LONG lFlags, IWbemContext* pCtx,
                                                     IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                                    IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR strSuperclass, LONG lFlags, IWbemContext* pCtx,
                                                         IWbemObjectSink* pResponseHandler) = 0;
  // Writes back to the namespace an instance made by SpawnInstance or read with GetObject.
  virtual HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                                IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject* pInst, LONG lFlags, IWbemContext* pCtx,
                                                     IWbemObjectSink* pResponseHandler) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                   IWbemCallResult** ppCallResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR strObjectPath, LONG lFlags, IWbemContext* pCtx,
                                                        IWbemObjectSink* pResponseHandler) = 0;
  // strFilter is a class name, and the enumerator yields that class's instances.
  virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                                       IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR strFilter, LONG lFlags, IWbemContext* pCtx,
                                                            IWbemObjectSink* pResponseHandler) = 0;
  // A typical read is ExecQuery with WQL, then Next on the enumerator, then Get on each object;
  // both strings are BSTRs, whose length prefix a plain wide literal lacks, so they come from
  // SysAllocString.
  virtual HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                              IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery, LONG lFlags,
                                                   IWbemContext* pCtx, IWbemObjectSink* pResponseHandler) = 0;
  // Notification queries wait for events instead of listing the objects that exist.
  virtual HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR strQueryLanguage, const BSTR strQuery,
                                                          LONG lFlags, IWbemContext* pCtx,
                                                          IEnumWbemClassObject** ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR strQueryLanguage, const BSTR strQuery,
                                                               LONG lFlags, IWbemContext* pCtx,
                                                               IWbemObjectSink* pResponseHandler) = 0;
  // strObjectPath names an instance (__RELPATH) or a class (static methods);
  // pInParams must be an instance of the method's in-parameter class.
  virtual HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                               IWbemContext* pCtx, IWbemClassObject* pInParams,
                                               IWbemClassObject** ppOutParams, IWbemCallResult** ppCallResult) = 0;
  // A method call goes in this order: GetObject the class, GetMethod for its in-signature,
  // SpawnInstance of that, Put each argument, then ExecMethod or this Async form; the
  // out-parameters come back as one object of the out-signature class.
  virtual HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR strObjectPath, const BSTR strMethodName, LONG lFlags,
                                                    IWbemContext* pCtx, IWbemClassObject* pInParams,
                                                    IWbemObjectSink* pResponseHandler) = 0;
};

// The entry point: COM creates it from CLSID_WbemLocator with IID_IWbemLocator, and ConnectServer
// turns a namespace path such as ROOT\WMI into an IWbemServices.
struct IWbemLocator : public IUnknown {
  // The local machine only (null, "", "." or its name before the namespace); user and
  // password must be null for it (WBEM_E_LOCAL_CREDENTIALS). WBEM_E_INVALID_NAMESPACE
  // for a namespace the machine lacks.
  virtual HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                                  const BSTR strPassword, const BSTR strLocale, LONG lSecurityFlags,
                                                  const BSTR strAuthority, IWbemContext* pCtx,
                                                  IWbemServices** ppNamespace) = 0;
};
