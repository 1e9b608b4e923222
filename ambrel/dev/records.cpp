// The key tables of every developer-services record, in declaration order.
#include "ambrel/dev/app_groups.hpp"
#include "ambrel/dev/app_ids.hpp"
#include "ambrel/dev/certificates.hpp"
#include "ambrel/dev/devices.hpp"
#include "ambrel/dev/teams.hpp"

namespace ambrel::dev {

const RecordSpec& RecordTraits<DeveloperTeam>::layout() {
  // Each row must name a member of this same record: the owner type is deduced from the member
  // pointer, so a row for another record's member would compile and then write through a wrongly
  // cast pointer. Row order decides which missing required key is reported first.
  static constexpr FieldSpec fields[] = {
      field<&DeveloperTeam::name>("name"),
      field<&DeveloperTeam::team_id>("teamId"),
      field<&DeveloperTeam::type>("type"),
      field<&DeveloperTeam::status>("status"),
  };
  // The layout keeps a span over the rows, not a copy, so both are static and the returned
  // reference stays valid after the call.
  static constexpr RecordSpec layout{"DeveloperTeam", fields};
  return layout;
}

// Only deviceNumber is required, as the other three members are std::optional. {deviceNumber:
// "A1"} gives a record with those three empty, while {name: "x"} fails with "missing field
// `deviceNumber`".
const RecordSpec& RecordTraits<DeveloperDevice>::layout() {
  static constexpr FieldSpec fields[] = {
      field<&DeveloperDevice::name>("name"),
      field<&DeveloperDevice::device_id>("deviceId"),
      field<&DeveloperDevice::device_number>("deviceNumber"),
      field<&DeveloperDevice::status>("status"),
  };
  static constexpr RecordSpec layout{"DeveloperDevice", fields};
  return layout;
}

// If a quoted key is changed here, a reply entry under the old key counts as undeclared and is
// skipped: an optional member then stays empty, and a required one fails the record.
const RecordSpec& RecordTraits<CertificateType>::layout() {
  static constexpr FieldSpec fields[] = {
      field<&CertificateType::certificate_type_display_id>("certificateTypeDisplayId"),
      field<&CertificateType::name>("name"),
      field<&CertificateType::platform>("platform"),
      field<&CertificateType::permission_type>("permissionType"),
      field<&CertificateType::distribution_type>("distributionType"),
      field<&CertificateType::distribution_method>("distributionMethod"),
      field<&CertificateType::owner_type>("ownerType"),
      field<&CertificateType::days_overlap>("daysOverlap"),
      field<&CertificateType::max_active_certs>("maxActiveCerts"),
  };
  static constexpr RecordSpec layout{"CertificateType", fields};
  return layout;
}

// The rows state no types: whether a key is required and which values it takes follow from the
// member's declaration, so changing a member's type changes what is accepted without an edit here.
// An optional key that is present must still read, or the whole record is refused.
const RecordSpec& RecordTraits<DevelopmentCertificate>::layout() {
  static constexpr FieldSpec fields[] = {
      field<&DevelopmentCertificate::name>("name"),
      field<&DevelopmentCertificate::certificate_id>("certificateId"),
      field<&DevelopmentCertificate::serial_number>("serialNumber"),
      field<&DevelopmentCertificate::machine_id>("machineId"),
      field<&DevelopmentCertificate::machine_name>("machineName"),
      field<&DevelopmentCertificate::cert_content>("certContent"),
      field<&DevelopmentCertificate::certificate_platform>("certificatePlatform"),
      field<&DevelopmentCertificate::certificate_type>("certificateType"),
      field<&DevelopmentCertificate::status>("status"),
      field<&DevelopmentCertificate::status_code>("statusCode"),
      field<&DevelopmentCertificate::expiration_date>("expirationDate"),
  };
  static constexpr RecordSpec layout{"DevelopmentCertificate", fields};
  return layout;
}

// One row is enough to read a larger dictionary, since its other entries are skipped.
const RecordSpec& RecordTraits<CertRequest>::layout() {
  static constexpr FieldSpec fields[] = {
      field<&CertRequest::cert_request_id>("certRequestId"),
  };
  static constexpr RecordSpec layout{"CertRequest", fields};
  return layout;
}

const RecordSpec& RecordTraits<AppGroup>::layout() {
  static constexpr FieldSpec fields[] = {
      field<&AppGroup::name>("name"),
      field<&AppGroup::identifier>("identifier"),
      field<&AppGroup::application_group>("applicationGroup"),
  };
  static constexpr RecordSpec layout{"AppGroup", fields};
  return layout;
}

// "appIdId" and "identifier" are separate keys. Where two members share a type, swapping their
// keys still compiles and shows only in the data.
const RecordSpec& RecordTraits<AppId>::layout() {
  static constexpr FieldSpec fields[] = {
      field<&AppId::app_id_id>("appIdId"),
      field<&AppId::identifier>("identifier"),
      field<&AppId::name>("name"),
      field<&AppId::features>("features"),
      field<&AppId::expiration_date>("expirationDate"),
  };
  static constexpr RecordSpec layout{"AppId", fields};
  return layout;
}

// Describes the dictionary that holds "appIds", not an element under that key; the two quantities
// are read from beside it.
const RecordSpec& RecordTraits<AppIdList>::layout() {
  static constexpr FieldSpec fields[] = {
      field<&AppIdList::app_ids>("appIds"),
      field<&AppIdList::max_quantity>("maxQuantity"),
      field<&AppIdList::available_quantity>("availableQuantity"),
  };
  static constexpr RecordSpec layout{"AppIdList", fields};
  return layout;
}

// Matching is case-sensitive: "UUID" fills uuid, while an entry "uuid" would be skipped.
const RecordSpec& RecordTraits<TeamProvisioningProfile>::layout() {
  using P = TeamProvisioningProfile;
  static constexpr FieldSpec fields[] = {
      field<&P::encoded_profile>("encodedProfile"),
      field<&P::filename>("filename"),
      field<&P::provisioning_profile_id>("provisioningProfileId"),
      field<&P::name>("name"),
      field<&P::status>("status"),
      field<&P::type>("type"),
      field<&P::distribution_method>("distributionMethod"),
      field<&P::pro_pro_platform>("proProPlatorm"),
      field<&P::uuid>("UUID"),
      field<&P::date_expire>("dateExpire"),
      field<&P::managing_app>("managingApp"),
      field<&P::app_id_id>("appIdId"),
      field<&P::is_template_profile>("isTemplateProfile"),
      field<&P::is_team_profile>("isTeamProfile"),
      field<&P::is_free_provisioning_profile>("isFreeProvisioningProfile"),
  };
  static constexpr RecordSpec layout{"TeamProvisioningProfile", fields};
  return layout;
}

}  // namespace ambrel::dev
